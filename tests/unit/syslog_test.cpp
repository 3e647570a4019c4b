// The hourly system log with its fallback, and the debug printers.
#include "services/services.h"

#include "sandbox.h"

#include <cstring>

namespace {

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

class SyslogTest : public Sandbox {
protected:
    void TearDown() override
    {
        CloseLog();
        Sandbox::TearDown();
    }
    struct tm m_now = At(2024, 3, 5, 14, 5, 9);
};

}  // namespace

TEST_F(SyslogTest, OpensTheHourFileAndAppendsTimedLines)
{
    MakeDirs("/mnt/USB");
    testing::internal::CaptureStdout();
    EXPECT_EQ(OpenLog("/mnt/USB/SYSLOG", &m_now), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("/mnt/USB/SYSLOG not exist, run mkdir!\nmkdir /mnt/USB/SYSLOG OK\n"),
              std::string::npos);
    EXPECT_NE(out.find("mkdir /mnt/USB/SYSLOG/20240305 OK\n"), std::string::npos);

    EXPECT_EQ(SaveLog("ADtek GetTemp() : OK", &m_now), 0);
    struct tm other = At(2024, 3, 5, 16, 0, 0);
    EXPECT_EQ(OpenLog("/mnt/USB/SYSLOG", &other), 1);  // the open file stays in use
    EXPECT_EQ(SaveLog("second", &other), 0);
    CloseLog();
    EXPECT_EQ(SaveLog("after close", &m_now), 1);
    EXPECT_EQ(Read("/mnt/USB/SYSLOG/20240305/14"), "14:05:09, ADtek GetTemp() : OK\n16:00:00, second\n");
    EXPECT_FALSE(Exists("/mnt/USB/SYSLOG/20240305/16"));

    // Appends on a later open.
    EXPECT_EQ(OpenLog("/mnt/USB/SYSLOG", &m_now), 0);
    EXPECT_EQ(SaveLog("third", &m_now), 0);
    CloseLog();
    EXPECT_EQ(Read("/mnt/USB/SYSLOG/20240305/14").substr(48), "14:05:09, third\n");
}

TEST_F(SyslogTest, MessageBound)
{
    MakeDirs("/tmp/test");
    ASSERT_EQ(OpenLog("/tmp/test/SYSLOG", &m_now), 0);
    std::string fits(4084, 'x'), over(4085, 'x');
    EXPECT_EQ(SaveLog(fits.c_str(), &m_now), 0);
    EXPECT_EQ(SaveLog(over.c_str(), &m_now), 2);
    CloseLog();
    std::string file = Read("/tmp/test/SYSLOG/20240305/14");
    EXPECT_EQ(file, "14:05:09, " + fits + "\n");
    EXPECT_EQ(file.size(), 4095u);
}

TEST_F(SyslogTest, ResultsAndFallback)
{
    // 2: the base cannot be made (its parent is missing).
    EXPECT_EQ(OpenLog("/mnt/none/SYSLOG", &m_now), 2);
    // 3: the day folder cannot be made (the base is a plain file).
    MakeDirs("/mnt/A");
    Write("/mnt/A/SYSLOG", "");
    EXPECT_EQ(OpenLog("/mnt/A/SYSLOG", &m_now), 3);
    EXPECT_EQ(syslog_fd, nullptr);

    // 6: the hour file cannot be opened, the fallback below /tmp/test is.
    MakeDirs("/mnt/B/SYSLOG/20240305/14");  // a folder where the file should be
    MakeDirs("/tmp/test");
    testing::internal::CaptureStdout();
    EXPECT_EQ(OpenLog("/mnt/B/SYSLOG", &m_now), 6);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("SaveLog() open /mnt/B/SYSLOG/20240305/14 fail!\n"), std::string::npos);
    ASSERT_NE(syslog_fd, nullptr);
    EXPECT_EQ(SaveLog("fell back", &m_now), 0);
    CloseLog();
    EXPECT_EQ(Read("/tmp/test/SYSLOG/20240305/14"), "14:05:09, fell back\n");

    // 4: neither the hour file nor /tmp/test/SYSLOG can be made.
    ASSERT_EQ(system(("rm -rf '" + Host("/tmp/test") + "'").c_str()), 0);
    Write("/tmp/test", "plain file");
    EXPECT_EQ(OpenLog("/mnt/B/SYSLOG", &m_now), 4);

    // 5: the fallback day folder cannot be made.
    ASSERT_EQ(system(("rm -f '" + Host("/tmp/test") + "'").c_str()), 0);
    MakeDirs("/tmp/test");
    Write("/tmp/test/SYSLOG", "plain file");
    EXPECT_EQ(OpenLog("/mnt/B/SYSLOG", &m_now), 5);
    EXPECT_EQ(syslog_fd, nullptr);
}

TEST(DebugPrint, FormatsBytesWithTheLabel)
{
    const uint8 bytes[] = {0x01, 0x03, 0xAB};
    struct Case {
        const char *label;
        int len;
        const char *want;
    } cases[] = {
        {"send", 2, "send :  0x01 0x03\n"},
        {"", 3, "undef :  0x01 0x03 0xAB\n"},
        {nullptr, 1, "undef :  0x01\n"},
        {"recv", 0, "recv : \n"},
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
        ASSERT_EQ(line.rfind("Clean : ", 0), 0u) << line.substr(0, 20);
        EXPECT_LT(line.size(), 4096u);
        joined += line.substr(8);
        ++count;
    }
    EXPECT_GT(count, 1);
    std::string want;
    char item[8];
    for (int i = 0; i < 4096; ++i) {
        snprintf(item, sizeof item, " 0x%02X", i & 0xFF);
        want += item;
    }
    EXPECT_EQ(joined, want);
}
