// Record buffers, the staging-and-copy rule and ENV records.
#include "output/output.h"
#include "services/services.h"
#include "sandbox.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Exercises the path of records from a RecordBuffer through a staging file in /tmp to a slot file,
// and the formatting and parsing helpers beside it. SaveSlotFile is called once per family in a
// cycle: the first call starts the staging file, later ones append, and the last closes it and
// copies it to the slot. A copy that fails goes to the same path below /tmp/test and raises a
// storage bit in the flags. The fixture keeps one fixed time, 10:15 on 5 March 2024, which the log
// and slot names in the tests follow.
struct tm CycleTime(int hour, int minute)
{
    // The year counts from 1900 and the month from 0, so tm_mon 2 is March and the day folder is
    // 20240305.
    struct tm t = {};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

TEST(RecordBuffer, AppendThatDoesNotFitChangesNothing)
{
    // The capacity includes the NUL, so 16 bytes hold 15 characters. After the first ten, six more
    // would need 17 bytes and are refused whole, while five need exactly 16.
    RecordBuffer b(16);
    EXPECT_EQ(b.Append("0123456789"), 1);
    EXPECT_EQ(b.Appendf("%s", "abcdef"), 0);  // 16 with the NUL: one too many
    EXPECT_STREQ(b.Text(), "0123456789");
    EXPECT_EQ(b.Append("abcdef"), 0);
    EXPECT_EQ(b.Length(), 10u);
    EXPECT_EQ(b.Appendf("%s", "abcde"), 1);  // exactly full
    EXPECT_STREQ(b.Text(), "0123456789abcde");

    b.Clear();
    EXPECT_STREQ(b.Text(), "");
    EXPECT_EQ(b.Append("xy"), 1);
    // The mark is the length at this point, 2. Going back to it drops "zz" and must also end the
    // text there again.
    size_t mark = b.Mark();
    EXPECT_EQ(b.Append("zz"), 1);
    b.Rewind(mark);
    EXPECT_STREQ(b.Text(), "xy");
    EXPECT_EQ(b.Length(), 2u);
}

class Staging : public Sandbox {
protected:
    // Sandbox makes no /syslog, so the folder is created here before the log is opened in it.
    void SetUp() override
    {
        Sandbox::SetUp();
        m_now = CycleTime(10, 15);
        MakeDirs("/syslog");
        ASSERT_EQ(OpenLog("/syslog", &m_now), 0);
    }
    // The log is closed while its folder still exists, since the base TearDown deletes the whole
    // tree.
    void TearDown() override
    {
        CloseLog();
        Sandbox::TearDown();
    }

    // The hourly system log written so far.
    std::string SysLog()
    {
        // The log is a buffered stream and Read opens the file separately, so lines not yet
        // flushed would be missed.
        fflush(syslog_fd);
        return Read("/syslog/20240305/10");
    }

    // Plays one family's call in a cycle. An empty text is passed as a null buffer, which is how a
    // family without records appears to SaveSlotFile. The flags carry over from call to call
    // within a test.
    int Save(SlotKind kind, const std::string &records, const char *slot, bool first, bool last)
    {
        // The rows are picked by the SlotKind value, so they must stay in the order of that enum.
        static const SaveRule RULES[] = {
            {SLOT_LOG, "DataLogger SaveLogXML()", "log size %d\n", "/mnt"},
            {SLOT_ERRLOG, "DataLogger SaveErrorLogXML()", "errlog size %d\n", "/mnt"},
            {SLOT_ENV, "CZ655 SaveEnvXML()", "env size %d\n", "/mnt"},
        };
        // The result of Append is not looked at here, so the records of a test must fit in 4095
        // characters; the longest used are 3000.
        RecordBuffer b(4096);
        b.Append(records.c_str());
        return SaveSlotFile(RULES[kind], records.empty() ? nullptr : &b, slot, m_flags, first,
                            last, &m_now);
    }

    struct tm m_now;
    uint32_t m_flags = 0;
};

const std::string R20(20, 'r');  // a stand-in for records; the rule never looks inside

TEST_F(Staging, FramingAndPaddingOverOneCycle)
{
    // Each row is one cycle: the calls of the families in roster order.
    struct Call {
        const char *records;
        bool first, last;
    };
    struct Case {
        const char *name;
        std::vector<Call> calls;
        std::string staging;  // the staging file after the last call
        bool copied;
    };
    // With 9 bytes of opening and 10 of closing tag these give 42, 43 and 44 bytes, which need no,
    // two and one blank to reach a multiple of 3. The calls keep pointers into these strings, so
    // they must outlive the table.
    const std::string A(23, 'a'), B(24, 'b'), C(25, 'c');
    const Case cases[] = {
        {"one family, first and last, no blank", {{A.c_str(), true, true}},
         "<records>" + A + "</records>", true},
        {"one family, two blanks", {{B.c_str(), true, true}},
         "<records>" + B + "</records>  ", true},
        {"one family, one blank", {{C.c_str(), true, true}},
         "<records>" + C + "</records> ", true},
        {"no records at all: 9 + 10 gives 21", {{"", true, false}, {"", false, true}},
         "<records></records>  ", false},
        {"three families, the middle one without records",
         {{A.c_str(), true, false}, {"", false, false}, {C.c_str(), false, true}},
         "<records>" + A + C + "</records>  ", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MakeDirs("/mnt/XML/LOG/20240305");
        // A slot file left by the row before would hide a missing copy, and would fail the row
        // that expects none.
        RemoveFile("/mnt/XML/LOG/20240305/1015");
        for (const Call &call : c.calls)
            EXPECT_EQ(Save(SLOT_LOG, call.records, "/mnt/XML/LOG/20240305/1015", call.first,
                           call.last),
                      1);
        EXPECT_EQ(Read("/tmp/tmplog"), c.staging);
        EXPECT_EQ(c.staging.size() % 3, 0u);
        EXPECT_EQ(Exists("/mnt/XML/LOG/20240305/1015"), c.copied);
        if (c.copied) {
            EXPECT_EQ(Read("/mnt/XML/LOG/20240305/1015"), c.staging);
        }
    }
}

TEST_F(Staging, LastCallAppendsToWhatIsThereAndFirstCallTruncates)
{
    MakeDirs("/mnt/XML/ERRLOG/20240305");
    // No staging file yet: a last-only call counts from 0.
    const std::string X(40, 'x');
    // 40 bytes and the closing tag make 50, so one blank is added. The opening tag is missing
    // because only a first call writes it.
    EXPECT_EQ(Save(SLOT_ERRLOG, X, "/mnt/XML/ERRLOG/20240305/1015", false, true), 1);
    EXPECT_EQ(Read("/tmp/tmperrlog"), X + "</records> ");
    // A first-only call starts a new file whatever was there.
    EXPECT_EQ(Save(SLOT_ERRLOG, "", "/mnt/XML/ERRLOG/20240305/1015", true, false), 1);
    EXPECT_EQ(Read("/tmp/tmperrlog"), "<records>");
    // A call that is not the last copies nothing, so the slot still holds the earlier cycle.
    EXPECT_EQ(Read("/mnt/XML/ERRLOG/20240305/1015"), X + "</records> ");
}

TEST_F(Staging, FilesBelow42BytesAreNotCopied)
{
    MakeDirs("/mnt/XML/LOG/20240305");
    // 20 bytes of records give 39, already a multiple of 3 and too short to copy. 21 give 40,
    // padded to 42, so the blanks count towards the limit. Skipping the copy is no failure: the
    // call still returns 1.
    struct Case {
        size_t records;
        size_t size;
        bool copied;
    };
    // 9 + records + 10, padded to a multiple of 3.
    const Case cases[] = {{20, 39, false}, {21, 42, true}, {23, 42, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.records);
        RemoveFile("/mnt/XML/LOG/20240305/1015");
        EXPECT_EQ(Save(SLOT_LOG, std::string(c.records, 'r'), "/mnt/XML/LOG/20240305/1015",
                       true, true),
                  1);
        EXPECT_EQ(Read("/tmp/tmplog").size(), c.size);
        EXPECT_EQ(Exists("/mnt/XML/LOG/20240305/1015"), c.copied);
    }
}

TEST_F(Staging, FailedCopyGoesBelowTmpTestAndRaisesTheStorageBit)
{
    // The fallback path is the slot path with /mnt or /tmp/sdcard replaced by /tmp/test. The bit
    // depends on which of the two storages the slot lies on.
    struct Case {
        SlotKind kind;
        const char *day, *slot, *fallback_day, *fallback, *prefix;
        uint32_t bit;
    };
    const Case cases[] = {
        {SLOT_LOG, "/mnt/XML/LOG/20240305", "/mnt/XML/LOG/20240305/1015",
         "/tmp/test/XML/LOG/20240305", "/tmp/test/XML/LOG/20240305/1015",
         "DataLogger SaveLogXML()", SYS_SAVE_USB_FAIL},
        {SLOT_ERRLOG, "/tmp/sdcard/XML/ERRLOG/20240305", "/tmp/sdcard/XML/ERRLOG/20240305/1015",
         "/tmp/test/XML/ERRLOG/20240305", "/tmp/test/XML/ERRLOG/20240305/1015",
         "DataLogger SaveErrorLogXML()", SYS_SAVE_SD_FAIL},
        // ENV copies leave the flags alone.
        {SLOT_ENV, "/mnt/XML/ENV/20240305", "/mnt/XML/ENV/20240305/1015",
         "/tmp/test/XML/ENV/20240305", "/tmp/test/XML/ENV/20240305/1015", "CZ655 SaveEnvXML()",
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slot);
        m_flags = SYS_NO_SD;  // an unrelated bit stays as it is
        // As root nothing stops a write: a plain file where the day folder
        // should be makes the copy fail.
        std::string day = c.day;
        // Only the parent is created, because the name of the day folder itself is needed for the
        // plain file.
        MakeDirs(day.substr(0, day.rfind('/')));
        Write(c.day, "not a folder");
        MakeDirs(c.fallback_day);

        // 9 + 40 + 10 is 59, padded to 60, so the file is long enough to be copied. The result is
        // 1 although the storage failed, because the fallback took the file.
        EXPECT_EQ(Save(c.kind, R20 + R20, c.slot, true, true), 1);
        EXPECT_EQ(m_flags, SYS_NO_SD | c.bit);
        const std::string staged = Read(c.kind == SLOT_LOG      ? "/tmp/tmplog"
                                        : c.kind == SLOT_ERRLOG ? "/tmp/tmperrlog"
                                                                : "/tmp/tmpenv");
        EXPECT_EQ(Read(c.fallback), staged);
        std::string log = SysLog();
        EXPECT_NE(log.find(std::string(c.prefix) + " : write " + c.slot + " Fail"),
                  std::string::npos);
        EXPECT_NE(log.find(std::string(c.prefix) + " : write to tmp OK"), std::string::npos);

        // The storage is back: the next copy there clears the bit again.
        ASSERT_EQ(RemoveFile(c.day), 1);
        MakeDirs(c.day);
        // The same records again, so the text staged before is also what the slot must hold now.
        EXPECT_EQ(Save(c.kind, R20 + R20, c.slot, true, true), 1);
        EXPECT_EQ(m_flags, (uint32_t)SYS_NO_SD);
        EXPECT_EQ(Read(c.slot), staged);
        EXPECT_NE(SysLog().find(std::string(c.prefix) + " : write " + c.slot + " OK"),
                  std::string::npos);
    }
}

TEST_F(Staging, FallbackThatFailsToo)
{
    // With both copies failed the result is 0, and the storage bit is raised all the same.
    MakeDirs("/mnt/XML/LOG");
    Write("/mnt/XML/LOG/20240305", "not a folder");
    // The fallback day folder does not exist either.
    EXPECT_EQ(Save(SLOT_LOG, R20 + R20, "/mnt/XML/LOG/20240305/1015", true, true), 0);
    EXPECT_EQ(m_flags, (uint32_t)SYS_SAVE_USB_FAIL);
    EXPECT_NE(SysLog().find("DataLogger SaveLogXML() : write to tmp Fail"), std::string::npos);
}

TEST_F(Staging, FailedCopyWithTheRootTmpTestHasNoFallback)
{
    // The slot already lies below /tmp/test, so the fallback would be the very path that failed.
    // The call returns 0, raises no bit and logs no second attempt.
    MakeDirs("/tmp/test/XML/LOG");
    Write("/tmp/test/XML/LOG/20240305", "not a folder");
    EXPECT_EQ(Save(SLOT_LOG, R20 + R20, "/tmp/test/XML/LOG/20240305/1015", true, true), 0);
    EXPECT_EQ(m_flags, 0u);
    std::string log = SysLog();
    EXPECT_NE(log.find("DataLogger SaveLogXML() : write /tmp/test/XML/LOG/20240305/1015 Fail"),
              std::string::npos);
    EXPECT_EQ(log.find("to tmp"), std::string::npos);
}

TEST_F(Staging, AStagingFileCutByAFailedWriteIsNeverCopied)
{
    const char *slot = "/mnt/XML/LOG/20240305/1015";
    MakeDirs("/mnt/XML/LOG/20240305");
    // Far above 42 bytes, so the size can never be the reason for a missing copy.
    const std::string big(3000, 'b');
    // A failed write in any call spoils the whole cycle. In the second and third rows the last
    // call writes without trouble, yet it must still refuse the copy because an earlier one was
    // cut.
    struct Case {
        const char *what;
        std::vector<bool> full;  // per call of the cycle: /tmp is full
        const char *line;        // what the log says
    } cases[] = {
        {"one family, first and last", {true},
         "DataLogger SaveLogXML() : write /tmp/tmplog Fail"},
        {"the middle of three families", {false, true, false},
         "DataLogger SaveLogXML() : /tmp/tmplog is cut, /mnt/XML/LOG/20240305/1015 not written"},
        {"the first of two, before any records", {true, false},
         "DataLogger SaveLogXML() : /tmp/tmplog is cut, /mnt/XML/LOG/20240305/1015 not written"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RemoveFile(slot);
        size_t calls = c.full.size();
        int last_result = -1;
        for (size_t k = 0; k < calls; ++k) {
            // A full /tmp for this call: the staging file's writes go to
            // /dev/full, what it held is put back after.
            if (c.full[k]) {
                // On the very first call there is no staging file yet. The rename then finds
                // nothing to move and the link is created all the same.
                rename(Host("/tmp/tmplog").c_str(), Host("/tmp/held").c_str());
                ASSERT_EQ(symlink("/dev/full", Host("/tmp/tmplog").c_str()), 0);
            }
            last_result = Save(SLOT_LOG, big, slot, k == 0, k + 1 == calls);
            if (c.full[k]) {
                EXPECT_EQ(last_result, 0);
                // The link has to go explicitly: where nothing was held, the rename below would
                // not replace it and the next call would write to /dev/full again.
                RemoveFile("/tmp/tmplog");
                rename(Host("/tmp/held").c_str(), Host("/tmp/tmplog").c_str());
            }
        }
        EXPECT_EQ(last_result, 0);
        EXPECT_FALSE(Exists(slot));
        std::string log = SysLog();
        EXPECT_NE(log.find(c.line), std::string::npos);
        // The log gathers the lines of all rows so far, so this also rules out a late success from
        // an earlier row.
        EXPECT_EQ(log.find(" OK"), std::string::npos);
        EXPECT_EQ(m_flags, 0u);  // the storage is not at fault
    }
    // The next cycle starts the staging file afresh.
    EXPECT_EQ(Save(SLOT_LOG, big, slot, true, true), 1);
    EXPECT_EQ(Read(slot), Read("/tmp/tmplog"));
    EXPECT_EQ(Read(slot).substr(0, 9), "<records>");
}

TEST_F(Staging, AFolderWhereTheSlotFileShouldBe)
{
    const char *slot = "/mnt/XML/LOG/20240305/1015";
    // The folder inside keeps the slot's folder from being empty, and its survival shows that the
    // failed copy removed nothing.
    MakeDirs(std::string(slot) + "/inside");
    MakeDirs("/tmp/test/XML/LOG/20240305");
    EXPECT_EQ(Save(SLOT_LOG, R20 + R20, slot, true, true), 1);
    EXPECT_TRUE(Exists(std::string(slot) + "/inside"));
    EXPECT_EQ(m_flags, (uint32_t)SYS_SAVE_USB_FAIL);
    EXPECT_EQ(Read("/tmp/test/XML/LOG/20240305/1015"), Read("/tmp/tmplog"));
    std::string log = SysLog();
    EXPECT_NE(log.find("DataLogger SaveLogXML() : write /mnt/XML/LOG/20240305/1015 Fail"),
              std::string::npos);
    EXPECT_NE(log.find("DataLogger SaveLogXML() : write to tmp OK"), std::string::npos);
}

TEST_F(Staging, WhatACopyCutShortLeftGoesWithTheNextSlot)
{
    // A daemon killed during the copies of 10:05 and 10:10, started again
    // at 10:15: the replacements it left behind (one cut, one empty) are
    // no slot files; the slots saved whole and other names stay.
    struct Case {
        // The folder is where the copy ends up, which in the second row is not where the slot
        // points: the card's day folder is blocked, so the clean-up has to happen in the fallback
        // tree.
        const char *what, *folder, *slot;
    } cases[] = {
        {"on the stick", "/mnt/XML/LOG/20240305", "/mnt/XML/LOG/20240305/1015"},
        {"in the fallback tree after a failed copy", "/tmp/test/XML/LOG/20240305",
         "/tmp/sdcard/XML/LOG/20240305/1015"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = c.folder;
        // A folder whose name also starts with a dot and ends in .tmp. Only files named after a
        // slot's four digits, such as .1005.tmp, may be removed.
        MakeDirs(folder + "/.folder.tmp");
        Write(folder + "/.1005.tmp", "<records><record dev_id=");
        Write(folder + "/.1010.tmp", "");
        Write(folder + "/1000", "saved");
        Write(folder + "/.tmp", "not ours");
        if (folder.compare(0, 9, "/tmp/test") == 0) {
            MakeDirs("/tmp/sdcard/XML/LOG");
            Write("/tmp/sdcard/XML/LOG/20240305", "not a folder");
        }
        EXPECT_EQ(Save(SLOT_LOG, R20 + R20, c.slot, true, true), 1);
        EXPECT_EQ(Read(folder + "/1015"), Read("/tmp/tmplog"));
        EXPECT_FALSE(Exists(folder + "/.1005.tmp"));
        EXPECT_FALSE(Exists(folder + "/.1010.tmp"));
        EXPECT_EQ(Read(folder + "/1000"), "saved");
        EXPECT_TRUE(Exists(folder + "/.tmp"));
        EXPECT_TRUE(Exists(folder + "/.folder.tmp"));
    }
}

// What a last call leaves in a staging file, and what a write cut short,
// another day or a hand leave there instead.
TEST(StagedSlot, OnlyAWholeFramedSlotWithOneTime)
{
    const std::string a = "<record dev_id=\"101\" date=\"2024-03-05 10:10:00\" sn=\"X\"><P>1</P></record>";
    const std::string b = "<record dev_id=\"102\" date=\"2024-03-05 10:10:00\" sn=\"\"></record>";
    auto framed = [](const std::string &records) {
        std::string t = "<records>" + records + "</records>";
        return t + std::string((3 - t.size() % 3) % 3, ' ');
    };
    const std::string whole = framed(a + b);
    struct Case {
        const char *what;
        std::string text;
        bool staged;
    } cases[] = {
        {"two records", whole, true},
        {"one record", framed(a), true},
        {"no records", framed(""), false},
        {"no closing tag", whole.substr(0, whole.find("</records>")), false},
        {"cut", whole.substr(0, whole.size() / 2 / 3 * 3), false},
        {"a record cut inside, the next one whole", framed(a.substr(0, 50) + b), false},
        {"a record with no end", framed(a + b.substr(0, b.size() - 9) + "</P>"), false},
        {"no filler", "<records>" + a + b + "</records>", ("<records>" + a + b + "</records>").size() % 3 == 0},
        {"a blank too many", whole + "   ", false},
        {"no opening tag", framed(a + b).substr(9), false},
        {"two times", framed(a + "<record dev_id=\"102\" date=\"2024-03-05 10:15:00\" sn=\"\"></record>"), false},
        {"no date", framed("<record dev_id=\"1\" sn=\"\"></record><record dev_id=\"2\" sn=\"\"></record>"), false},
        {"a date of another shape", framed("<record dev_id=\"1\" date=\"2024-3-5 10:10:00\" sn=\"\"></record>" + b), false},
        {"text between records", framed(a + "x" + b), false},
        {"a NUL", framed(a + std::string("\0", 1) + b), false},
        {"the test family's", framed("<test log id = 1><test log id = 2><test log id = 3>"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        struct tm slot = {};
        EXPECT_EQ(StagedSlot(c.text.data(), c.text.size(), &slot), c.staged);
        if (c.staged) {
            EXPECT_EQ(slot.tm_year + 1900, 2024);
            EXPECT_EQ(slot.tm_mon, 2);
            EXPECT_EQ(slot.tm_mday, 5);
            EXPECT_EQ(slot.tm_hour, 10);
            EXPECT_EQ(slot.tm_min, 10);
        }
    }
}

// A daemon killed during the copy of 10:10 and started again at 10:15:
// the slot staged whole goes where a last call would have put it.
TEST_F(Staging, AStagedSlotIsCopiedAtStartByTheSameRule)
{
    static const OutputRow ROW = {
        "DataLogger",
        {"/dev/sda1", "/mnt", false, nullptr},
        {{SLOT_LOG, "DataLogger SaveLogXML()", "log size %d\n", "/mnt"},
         {SLOT_ERRLOG, "DataLogger SaveErrorLogXML()", "errlog size %d\n", "/mnt"},
         {SLOT_ENV, "CZ655 SaveEnvXML()", "env size %d\n", "/mnt"}},
        false,
        "",
        "",
    };
    const std::string staged = "<records><record dev_id=\"1\" date=\"2024-03-05 10:10:00\" "
                               "sn=\"\"><P>1</P></record></records>  ";
    ASSERT_EQ(staged.size() % 3, 0u);
    auto RemoveTree = [this](const std::string &logical) {
        std::string cmd = "rm -rf '" + Host(logical) + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    };
    struct Case {
        const char *what;
        std::function<void()> prepare;
        int result;
        const char *copied;  // where the slot is afterwards, or null: nothing written
    } cases[] = {
        {"on the stick", [] {}, 1, "/mnt/XML/LOG/20240305/1010"},
        {"the stick refuses it",
         [this] { Write("/mnt/XML/LOG/20240305", "not a folder"); }, 1,
         "/tmp/test/XML/LOG/20240305/1010"},
        {"saved before", [this] {
             MakeDirs("/mnt/XML/LOG/20240305");
             Write("/mnt/XML/LOG/20240305/1010", "saved");
         }, 0, nullptr},
        {"saved before in the fallback tree", [this] {
             MakeDirs("/tmp/test/XML/LOG/20240305");
             Write("/tmp/test/XML/LOG/20240305/1010", "saved");
         }, 0, nullptr},
        {"a cut copy left aside", [this] {
             MakeDirs("/mnt/XML/LOG/20240305");
             Write("/mnt/XML/LOG/20240305/.1010.tmp", "<records><rec");
         }, 1, "/mnt/XML/LOG/20240305/1010"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RemoveTree("/mnt");
        RemoveTree("/tmp/test");
        MakeDirs("/mnt/XML/LOG");
        MakeDirs("/dev");
        Write("/dev/sda1", "");
        Write("/tmp/tmplog", staged);
        c.prepare();
        CloseLog();
        ASSERT_EQ(OpenLog("/syslog", &m_now), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(CopyStagedSlot(ROW, SLOT_LOG, m_now), c.result);
        std::string out = testing::internal::GetCapturedStdout();
        if (c.copied == nullptr) {
            EXPECT_EQ(out.find("copied first"), std::string::npos) << out;
            EXPECT_EQ(Read("/mnt/XML/LOG/20240305/1010") + Read("/tmp/test/XML/LOG/20240305/1010"),
                      "saved");
            continue;
        }
        EXPECT_NE(out.find("#### /tmp/tmplog holds slot 1010, not saved before the restart: "
                           "copied first ####"),
                  std::string::npos)
            << out;
        EXPECT_EQ(Read(c.copied), staged);
        EXPECT_FALSE(Exists("/mnt/XML/LOG/20240305/.1010.tmp"));
        std::string log = Read("/syslog/20240305/10");
        EXPECT_NE(log.find("DataLogger SaveLogXML() : /tmp/tmplog holds slot 1010, copied at start"),
                  std::string::npos)
            << log;
    }
    // Another day's, or the minute now (its own cycle fills it): left.
    for (const char *when : {"2024-03-04 10:10:00", "2024-03-05 10:15:00", "2024-03-05 11:10:00"}) {
        SCOPED_TRACE(when);
        RemoveTree("/mnt");
        MakeDirs("/mnt");
        std::string text = staged;
        text.replace(text.find("2024-03-05 10:10:00"), 19, when);
        Write("/tmp/tmplog", text);
        testing::internal::CaptureStdout();
        EXPECT_EQ(CopyStagedSlot(ROW, SLOT_LOG, m_now), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("copied first"), std::string::npos);
        EXPECT_FALSE(Exists("/mnt/XML/LOG/20240304/1010"));
        EXPECT_FALSE(Exists("/mnt/XML/LOG/20240305/1015"));
        EXPECT_FALSE(Exists("/mnt/XML/LOG/20240305/1110"));
    }
}

TEST_F(Staging, StagingFileThatDoesNotOpen)
{
    MakeDirs("/tmp/tmplog");  // a folder where the staging file should be
    MakeDirs("/mnt/XML/LOG/20240305");
    // A first call starts the file and a later one appends to it. Both must fail on a folder and
    // return 0.
    for (bool first : {true, false}) {
        SCOPED_TRACE(first);
        EXPECT_EQ(Save(SLOT_LOG, R20, "/mnt/XML/LOG/20240305/1015", first, true), 0);
    }
    EXPECT_FALSE(Exists("/mnt/XML/LOG/20240305/1015"));
    EXPECT_NE(SysLog().find("DataLogger SaveLogXML() : open /tmp/tmplog Fail"),
              std::string::npos);
}

// The one rule of a failed write, by the outcomes of its writes: the bit,
// the lines and whether the fallback twin is tried and where.
TEST_F(Staging, WriteOrFallbackByOutcome)
{
    // Scripted writes: the outcome of the write to the storage, then to the twin.
    struct Script {
        int results[2];
        std::vector<std::string> paths;
    };
    static auto write = [](const char *path, const void *data) {
        Script *s = static_cast<Script *>(const_cast<void *>(data));
        s->paths.push_back(path);
        return s->results[s->paths.size() > 1 ? 1 : 0];
    };
    struct Case {
        const char *file;
        int storage, twin, unnamed;
        const char *fallback;  // the twin written, or null
        std::string lines;
        uint32_t flags;  // after, from SYS_NO_SD | bit
        int result;
    };
    const uint32_t B = SYS_SAVE_USB_FAIL;
    const Case cases[] = {
        {"/mnt/BMS/20240305/A_10", 1, 0, 0, nullptr, "P : write /mnt/BMS/20240305/A_10 OK\n",
         SYS_NO_SD, 1},
        {"/mnt/BMS/20240305/A_10", 0, 1, 0, "/tmp/test/BMS/20240305/A_10",
         "P : write /mnt/BMS/20240305/A_10 Fail\nP : write to tmp OK\n", SYS_NO_SD | B, 1},
        {"/mnt/BMS/20240305/A_10", -1, 0, 0, "/tmp/test/BMS/20240305/A_10",
         "P : open /mnt/BMS/20240305/A_10 Fail\nP : write to tmp Fail\n", SYS_NO_SD | B, 0},
        {"/tmp/sdcard/BMS/20240305/A_10", 0, -1, 0, "/tmp/test/BMS/20240305/A_10",
         "P : write /tmp/sdcard/BMS/20240305/A_10 Fail\nP : open tmp Fail\n", SYS_NO_SD | B, 0},
        // Already in the fallback tree: no second try.
        {"/tmp/test/BMS/20240305/A_10", 0, 1, 0, nullptr,
         "P : write /tmp/test/BMS/20240305/A_10 Fail\n", SYS_NO_SD | B, 0},
        // Below no storage root: no twin to name, logged as the caller says.
        {"/var/A_10", -1, 1, -1, nullptr, "P : open /var/A_10 Fail\nP : open tmp Fail\n",
         SYS_NO_SD | B, 0},
        {"", 0, 1, 0, nullptr, "P : write  Fail\nP : write to tmp Fail\n", SYS_NO_SD | B, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.storage));
        Script script = {{c.storage, c.twin}, {}};
        FallbackWrite w = {"P", c.file, "/mnt", B, write, &script, c.unnamed};
        uint32_t flags = SYS_NO_SD | B;
        size_t before = SysLog().size();
        EXPECT_EQ(WriteOrFallback(w, flags, &m_now), c.result);
        EXPECT_EQ(flags, c.flags);
        std::vector<std::string> paths = {c.file};
        if (c.fallback != nullptr)
            paths.push_back(c.fallback);
        EXPECT_EQ(script.paths, paths);
        std::string lines, log = SysLog().substr(before);
        for (size_t at = 0; at < log.size();) {
            size_t end = log.find('\n', at);
            lines += log.substr(at + 10, end + 1 - at - 10);  // "HH:MM:SS, " off
            at = end + 1;
        }
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(StorageBit, ByTheRootInTheName)
{
    struct Case {
        const char *usb_root, *file;
        uint32_t bit;
        const char *fallback;  // FallbackName, or null when it names none
    };
    const Case cases[] = {
        {"/mnt", "/mnt/XML/LOG/20240305/1015", SYS_SAVE_USB_FAIL,
         "/tmp/test/XML/LOG/20240305/1015"},
        {"/tmp/run/mountd/sda1", "/tmp/run/mountd/sda1/XML/ENV/20240305/1015", SYS_SAVE_USB_FAIL,
         "/tmp/test/XML/ENV/20240305/1015"},
        {"/mnt", "/tmp/sdcard/BMS/20240305/A_10", SYS_SAVE_SD_FAIL, "/tmp/test/BMS/20240305/A_10"},
        {nullptr, "/mnt/XML/LOG/20240305/1015", 0, nullptr},
        {"/mnt", "/tmp/test/XML/LOG/20240305/1015", 0, nullptr},
        {"/mnt", "", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(StorageBit(c.usb_root, c.file), c.bit);
        char out[PATH_SIZE + 16] = "unchanged";
        EXPECT_EQ(FallbackName(c.usb_root, c.file, out, sizeof out),
                  c.fallback != nullptr ? 1 : 0);
        if (c.fallback != nullptr) {
            EXPECT_STREQ(out, c.fallback);
        }
        EXPECT_EQ(InFallbackTree(c.file), strncmp(c.file, "/tmp/test/", 10) == 0);
    }
    // A twin whose name does not fit is no twin.
    char small[16];
    EXPECT_EQ(FallbackName("/mnt", "/mnt/XML/LOG/20240305", small, sizeof small), 0);
}

TEST(EnvRecord, TemperatureTagByDecimalPlaces)
{
    // An empty tag means the call must return 0 and still leave an empty string in the buffer.
    // With two places -150 becomes -1.50, keeping the sign and the last zero; five places or more
    // are refused.
    struct Case {
        unsigned point;
        int temp;
        const char *tag;
    };
    const Case cases[] = {
        {0, 2345, "<Temperature>2345</Temperature>"},
        {1, 2345, "<Temperature>234.5</Temperature>"},
        {2, 2345, "<Temperature>23.45</Temperature>"},
        {3, 2345, "<Temperature>2.345</Temperature>"},
        {4, 2345, "<Temperature>0.2345</Temperature>"},
        {2, -150, "<Temperature>-1.50</Temperature>"},
        {5, 2345, ""},
        {0xFFFFFFFFu, 2345, ""},  // a negative count taken as unsigned
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.point);
        char tag[64];
        EXPECT_EQ(FormatTemperature(tag, sizeof tag, c.point, c.temp), c.tag[0] != '\0' ? 1 : 0);
        EXPECT_STREQ(tag, c.tag);
    }
}

TEST(EnvRecord, RecordWithAndWithoutItsTemperature)
{
    struct tm t = CycleTime(9, 5);
    RecordBuffer b(1024);
    // Three records go into one buffer one after another. The third has a temperature but five
    // decimal places, so its tag is left out while the record itself is kept.
    EXPECT_EQ(AppendEnvRecord(b, 7, &t, true, 2, 2345), 1);
    EXPECT_EQ(AppendEnvRecord(b, 7, &t, false, 2, 2345), 1);
    EXPECT_EQ(AppendEnvRecord(b, 8, &t, true, 5, 2345), 1);
    EXPECT_STREQ(b.Text(),
                 "<record dev_id=\"7\" date=\"2024-03-05 09:05:00\" sn=\"\">"
                 "<Temperature>23.45</Temperature></record>"
                 "<record dev_id=\"7\" date=\"2024-03-05 09:05:00\" sn=\"\"></record>"
                 "<record dev_id=\"8\" date=\"2024-03-05 09:05:00\" sn=\"\"></record>");

    // The opening tag takes 52 characters and would fit in 60, but the whole record takes 93.
    // Nothing of it may remain in the buffer.
    RecordBuffer small(60);  // a record that does not fit is not cut
    EXPECT_EQ(AppendEnvRecord(small, 7, &t, true, 2, 2345), 0);
    EXPECT_STREQ(small.Text(), "");
}

TEST(SerialText, BoundedReadings)
{
    // The second argument is the most characters read, so the FF after the twelfth digit is
    // ignored. Reading ends at the first character that is no digit, and a sign counts as one, so
    // "-1" and "+12" give 0. The first value needs more than 32 bits.
    EXPECT_EQ(ReadHex("00A312345678FF", 12), 0x00A312345678LL);
    EXPECT_EQ(ReadHex("12G4", 12), 0x12);
    EXPECT_EQ(ReadHex("G1", 12), 0);
    EXPECT_EQ(ReadHex("-1", 12), 0);
    EXPECT_EQ(ReadHex("ab", 12), 0xAB);
    EXPECT_EQ(ReadHex("12", 12), 0x12);  // stops at the NUL
    EXPECT_EQ(ReadDecimal("000A", 4), 0);
    EXPECT_EQ(ReadDecimal("00123", 4), 12);
    EXPECT_EQ(ReadDecimal("+12", 4), 0);
}

}  // namespace
