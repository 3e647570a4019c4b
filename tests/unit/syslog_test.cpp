// The hourly system log with its fallback, and the debug printers.
#include "services/services.h"

#include "sandbox.h"

#include <cstring>
#include <unistd.h>

namespace {

// Seconds matter here because each log line starts with the full time, while day and hour choose
// the folder and the file. Month 3 is stored as 2 and year 2024 as 124.
struct tm At(int year, int mon, int day, int hour, int min, int sec)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return t;
}

// The open log is global state shared by OpenLog, SaveLog and CloseLog, so it has to be closed
// between tests.
class SyslogTest : public Sandbox {
protected:
    void TearDown() override
    {
        // Closed before the sandbox goes away; otherwise the next test's OpenLog would find a log
        // still open and keep using that file.
        CloseLog();
        Sandbox::TearDown();
    }
    // The default time puts lines into day folder 20240305, file 14, with the stamp 14:05:09.
    struct tm m_now = At(2024, 3, 5, 14, 5, 9);
};

}  // namespace

TEST_F(SyslogTest, OpensTheHourFileAndAppendsTimedLines)
{
    // Only the parent is made, so OpenLog has to create both the SYSLOG folder and the day folder
    // and report each.
    MakeDirs("/mnt/USB");
    testing::internal::CaptureStdout();
    EXPECT_EQ(OpenLog("/mnt/USB/SYSLOG", &m_now), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("/mnt/USB/SYSLOG not exist, run mkdir!\nmkdir /mnt/USB/SYSLOG OK\n"),
              std::string::npos);
    EXPECT_NE(out.find("mkdir /mnt/USB/SYSLOG/20240305 OK\n"), std::string::npos);

    EXPECT_EQ(SaveLog("ADtek GetTemp() : OK", &m_now), 0);
    struct tm later = At(2024, 3, 5, 14, 59, 59);
    // Result 1 means that a log was already open, which is no failure: the next SaveLog succeeds.
    EXPECT_EQ(OpenLog("/mnt/USB/SYSLOG", &later), 1);  // the open file stays in use
    EXPECT_EQ(SaveLog("second", &later), 0);
    CloseLog();
    // Without an open log the line is refused with 1, and the exact file content below shows that
    // it went nowhere.
    EXPECT_EQ(SaveLog("after close", &m_now), 1);
    EXPECT_EQ(Read("/mnt/USB/SYSLOG/20240305/14"),
              "14:05:09, ADtek GetTemp() : OK\n14:59:59, second\n");

    // Appends on a later open.
    EXPECT_EQ(OpenLog("/mnt/USB/SYSLOG", &m_now), 0);
    EXPECT_EQ(SaveLog("third", &m_now), 0);
    CloseLog();
    // The two earlier lines take 31 and 17 bytes, so offset 48 is where the appended line starts.
    // Had the second open truncated the file, substr would throw.
    EXPECT_EQ(Read("/mnt/USB/SYSLOG/20240305/14").substr(48), "14:05:09, third\n");
}

TEST_F(SyslogTest, ALineGoesIntoTheFileOfItsOwnHour)
{
    // Opened at 10:59 and never closed (a cycle cut short by time's up):
    // the lines stamped 11:00 and the next day start their own files below
    // the same base, and a line stamped 10:59 again goes back to hour 10.
    MakeDirs("/mnt");
    struct tm at_1059 = At(2024, 3, 5, 10, 59, 58), at_1100 = At(2024, 3, 5, 11, 0, 1),
              next_day = At(2024, 3, 6, 11, 0, 2);
    ASSERT_EQ(OpenLog("/mnt/SYSLOG", &at_1059), 0);
    EXPECT_EQ(SaveLog("a", &at_1059), 0);
    // OpenLog does not switch files when the hour has changed; it answers 1 as before. The switch
    // happens in SaveLog, which goes by the time stamp of each line.
    EXPECT_EQ(OpenLog("/mnt/SYSLOG", &at_1100), 1);
    EXPECT_EQ(SaveLog("b", &at_1100), 0);
    // Going back an hour reopens file 10 and appends, so "a" stays in front of "c".
    EXPECT_EQ(SaveLog("c", &at_1059), 0);
    EXPECT_EQ(SaveLog("d", &next_day), 0);
    CloseLog();
    EXPECT_EQ(Read("/mnt/SYSLOG/20240305/10"), "10:59:58, a\n10:59:58, c\n");
    EXPECT_EQ(Read("/mnt/SYSLOG/20240305/11"), "11:00:01, b\n");
    EXPECT_EQ(Read("/mnt/SYSLOG/20240306/11"), "11:00:02, d\n");

    // A log in the fallback changes hours there when the root still fails.
    Write("/mnt/BAD", "");
    MakeDirs("/tmp/test");
    // Result 6 means the log is open, but in the fallback. Here the base would have to lie below
    // /mnt/BAD, which is a plain file.
    ASSERT_EQ(OpenLog("/mnt/BAD/SYSLOG", &at_1059), 6);
    EXPECT_EQ(SaveLog("e", &at_1100), 0);
    CloseLog();
    EXPECT_EQ(Read("/tmp/test/SYSLOG/20240305/11"), "11:00:01, e\n");
}

// Lines said between cycles, while no log is open, reach the next file
// opened, once, stamped with its opening time, and before its own lines.
TEST_F(SyslogTest, LinesSaidWhileClosedGoIntoTheNextFileOpened)
{
    MakeDirs("/tmp/test");
    SaveLogLater("DataLogger GetLocalZone() : /etc/TZ missing, UTC");
    SaveLogLater("DataLogger GetLocalZone() : TZ EET-2 from /etc/TZ");
    EXPECT_EQ(SaveLog("not open", &m_now), 1);
    ASSERT_EQ(OpenLog("/tmp/test/SYSLOG", &m_now), 0);
    EXPECT_EQ(SaveLog("own", &m_now), 0);
    CloseLog();
    struct tm later = At(2024, 3, 5, 15, 0, 1);
    ASSERT_EQ(OpenLog("/tmp/test/SYSLOG", &later), 0);
    CloseLog();
    EXPECT_EQ(Read("/tmp/test/SYSLOG/20240305/14"),
              "14:05:09, DataLogger GetLocalZone() : /etc/TZ missing, UTC\n"
              "14:05:09, DataLogger GetLocalZone() : TZ EET-2 from /etc/TZ\n"
              "14:05:09, own\n");
    EXPECT_EQ(Read("/tmp/test/SYSLOG/20240305/15"), "");

    // What does not fit the 2 KB held is dropped whole, never cut.
    std::string big(1500, 'x');
    SaveLogLater(big.c_str());
    SaveLogLater(big.c_str());
    SaveLogLater("short");
    ASSERT_EQ(OpenLog("/tmp/test/SYSLOG", &later), 0);
    CloseLog();
    EXPECT_EQ(Read("/tmp/test/SYSLOG/20240305/15"),
              "15:00:01, " + big + "\n15:00:01, short\n");
}

TEST_F(SyslogTest, MessageBound)
{
    MakeDirs("/tmp/test");
    ASSERT_EQ(OpenLog("/tmp/test/SYSLOG", &m_now), 0);
    // The stamp with its comma and blank takes 10 bytes and the line feed one, so 4084 characters
    // make a line of 4095 bytes and 4085 would make 4096.
    std::string fits(4084, 'x'), over(4085, 'x');
    EXPECT_EQ(SaveLog(fits.c_str(), &m_now), 0);
    // The longer message is refused whole with 2, not shortened: the file below holds the first
    // line alone.
    EXPECT_EQ(SaveLog(over.c_str(), &m_now), 2);
    CloseLog();
    std::string file = Read("/tmp/test/SYSLOG/20240305/14");
    EXPECT_EQ(file, "14:05:09, " + fits + "\n");
    EXPECT_EQ(file.size(), 4095u);
}

TEST_F(SyslogTest, ARootThatCannotHoldTheLogFallsBack)
{
    // The rows break the opening at different steps: making the base, using a base that is no
    // folder, and opening the hour file. Each has to end in the fallback with the same result.
    struct Case {
        const char *what;
        const char *base;
        const char *plain_file;  // a plain file where a folder should be, or null
        const char *folder;      // a folder to make first, or null
    } cases[] = {
        {"the base cannot be made (its parent is missing)", "/mnt/none/SYSLOG", nullptr, nullptr},
        {"a plain file where the base should be", "/mnt/A/SYSLOG", "/mnt/A/SYSLOG", "/mnt/A"},
        {"a folder where the hour file should be", "/mnt/B/SYSLOG", nullptr,
         "/mnt/B/SYSLOG/20240305/14"},
    };
    MakeDirs("/tmp/test");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The folder comes first because the plain file of the second row is placed inside it.
        if (c.folder != nullptr)
            MakeDirs(c.folder);
        if (c.plain_file != nullptr)
            Write(c.plain_file, "plain file");
        // The log appends, so a line left by the row before would spoil the exact comparison
        // below.
        RemoveFile("/tmp/test/SYSLOG/20240305/14");
        EXPECT_EQ(OpenLog(c.base, &m_now), 6);
        ASSERT_NE(syslog_fd, nullptr);
        EXPECT_EQ(SaveLog("fell back", &m_now), 0);
        CloseLog();
        EXPECT_EQ(Read("/tmp/test/SYSLOG/20240305/14"), "14:05:09, fell back\n");
    }
}

TEST_F(SyslogTest, ResultsWhenTheFallbackFailsToo)
{
    // Results 2 and 3 arise when the base is the fallback itself, 4 and 5 when another base failed
    // first and the fallback then failed too. In each case no log is left open.
    struct Case {
        const char *what;
        const char *base;
        const char *plain_file;  // at the given logical path
        int result;
    } cases[] = {
        // The base is the fallback itself: nothing else to try.
        {"no /tmp/test for the fallback base", "/tmp/test/SYSLOG", nullptr, 2},
        {"a plain file as the fallback base", "/tmp/test/SYSLOG", "/tmp/test/SYSLOG", 3},
        {"/tmp/test a plain file", "/mnt/none/SYSLOG", "/tmp/test", 4},
        {"the fallback day folder cannot be made", "/mnt/none/SYSLOG", "/tmp/test/SYSLOG", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The shell works on real paths, so the sandbox path has to be translated with Host.
        // Clearing the folder is what lets the next row put a plain file there.
        ASSERT_EQ(system(("rm -rf '" + Host("/tmp/test") + "'").c_str()), 0);
        if (c.plain_file != nullptr) {
            // When /tmp/test itself is to be the plain file, it must not be made as a folder
            // first.
            if (std::string(c.plain_file) != "/tmp/test")
                MakeDirs("/tmp/test");
            Write(c.plain_file, "plain file");
        }
        EXPECT_EQ(OpenLog(c.base, &m_now), c.result);
        EXPECT_EQ(syslog_fd, nullptr);
        EXPECT_EQ(SaveLog("dropped", &m_now), 1);
    }
}

TEST_F(SyslogTest, ALineThatCannotBeWrittenGoesToTheFallback)
{
    // A full stick: every write of the hour file fails.
    MakeDirs("/mnt/SYSLOG/20240305");
    MakeDirs("/tmp/test");
    // Opening /dev/full succeeds and each write fails for lack of space. OpenLog therefore returns
    // 0, and the failure shows up only in SaveLog.
    ASSERT_EQ(symlink("/dev/full", Host("/mnt/SYSLOG/20240305/14").c_str()), 0);
    ASSERT_EQ(OpenLog("/mnt/SYSLOG", &m_now), 0);
    testing::internal::CaptureStdout();
    // Returns 0 because the line was kept, though in the fallback. A notice naming the failed file
    // goes in ahead of it.
    EXPECT_EQ(SaveLog("DataLogger SaveLogXML() : write /mnt/XML/LOG/20240305/1405 Fail", &m_now), 0);
    // Later lines follow into the fallback without a second notice, as the exact file content
    // below shows.
    EXPECT_EQ(SaveLog("next", &m_now), 0);
    std::string out = testing::internal::GetCapturedStdout();
    CloseLog();
    EXPECT_NE(out.find("SaveLog() write /mnt/SYSLOG/20240305/14 fail!\n"), std::string::npos);
    EXPECT_EQ(Read("/tmp/test/SYSLOG/20240305/14"),
              "14:05:09, SaveLog() : write /mnt/SYSLOG/20240305/14 Fail\n"
              "14:05:09, DataLogger SaveLogXML() : write /mnt/XML/LOG/20240305/1405 Fail\n"
              "14:05:09, next\n");

    // The fallback full as well: the line is dropped, the log stays open.
    RemoveFile("/tmp/test/SYSLOG/20240305/14");
    ASSERT_EQ(symlink("/dev/full", Host("/tmp/test/SYSLOG/20240305/14").c_str()), 0);
    ASSERT_EQ(OpenLog("/mnt/SYSLOG", &m_now), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(SaveLog("lost", &m_now), 1);
    testing::internal::GetCapturedStdout();
    // A lost line does not close the log; TearDown closes it.
    EXPECT_NE(syslog_fd, nullptr);
}

TEST_F(SyslogTest, APartlyWrittenLineIsTakenBack)
{
    // A file-size limit lets only part of the line reach the file.
    MakeDirs("/mnt");
    MakeDirs("/tmp/test");
    ASSERT_EQ(OpenLog("/mnt/SYSLOG", &m_now), 0);
    ASSERT_EQ(SaveLog("first", &m_now), 0);  // 16 bytes
    // Declared outside the block so that the result outlives the limit, which ends before the
    // files are checked.
    int r;
    {
        // "14:05:09, first" and its line feed are 16 bytes, so 10 more fit: just the next time
        // stamp. In the empty fallback file 26 bytes fit, still fewer than the 40 the line needs.
        FileSizeLimit limit(26);
        r = SaveLog("a line of more than ten bytes", &m_now);
    }
    CloseLog();
    EXPECT_EQ(r, 1);  // the same limit cuts it in the fallback, where it is taken back too
    // The stamp that did fit has been removed again, so the file ends with a whole line.
    EXPECT_EQ(Read("/mnt/SYSLOG/20240305/14"), "14:05:09, first\n");
    EXPECT_EQ(Read("/tmp/test/SYSLOG/20240305/14"), "");
}

TEST(DebugPrint, FormatsBytesWithTheLabel)
{
    const uint8 bytes[] = {0x01, 0x03, 0xAB};
    // A label longer than the line keeps room for is cut to its first 80.
    const std::string long_label(100, 'x');
    const std::string cut_line = std::string(80, 'x') + " :  0x01\n";
    struct Case {
        const char *label;
        int len;
        const char *want;
    } cases[] = {
        {"send", 2, "send :  0x01 0x03\n"},
        {"", 3, "undef :  0x01 0x03 0xAB\n"},
        {nullptr, 1, "undef :  0x01\n"},
        {"recv", 0, "recv : \n"},
        {long_label.c_str(), 1, cut_line.c_str()},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        DebugPrint(bytes, c.len, c.label);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want) << (c.label ? c.label : "null");
    }
    testing::internal::CaptureStdout();
    writeLog("MyModbusDrvInit enter");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "debug: MyModbusDrvInit enter \n");
}

// At five characters a byte, 4096 bytes make 20480 characters, far beyond the line length checked
// below, so the dump has to be split.
TEST(DebugPrint, LongDumpIsSplitNotCut)
{
    uint8 data[4096];
    for (int i = 0; i < 4096; ++i)
        data[i] = (uint8)i;
    testing::internal::CaptureStdout();
    DebugPrint(data, 4096, "Clean");
    std::string out = testing::internal::GetCapturedStdout();
    std::istringstream lines(out);
    std::string line, joined;
    int count = 0;
    while (std::getline(lines, line)) {
        // The label is repeated on each line, so a piece of a dump can be recognised by itself.
        ASSERT_EQ(line.rfind("Clean : ", 0), 0u) << line.substr(0, 20);
        EXPECT_LT(line.size(), 4096u);
        // "Clean : " is 8 characters. What follows keeps the leading blank of its first byte, so
        // the pieces join without any repair.
        joined += line.substr(8);
        ++count;
    }
    EXPECT_GT(count, 1);
    // Built independently and compared with the joined pieces, which shows that no byte is lost,
    // doubled or reordered where lines split. The values wrap after 0xFF, as the cast to uint8
    // does above.
    std::string want;
    char item[8];
    for (int i = 0; i < 4096; ++i) {
        snprintf(item, sizeof item, " 0x%02X", i & 0xFF);
        want += item;
    }
    EXPECT_EQ(joined, want);
}
