// Hybrid battery data: the two halves of a module, the CSV row whose
// columns always match the header, and the hourly BMS file with its
// storage flags and fallback.
#include "native_testutil.h"

#include <cstring>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Drives the hybrid battery path from register reads to the stored file, with a simulated battery
// on the line. GetHybridBMSModule() fetches one module as two reads of 28 registers,
// SetHybridBMSModule() turns the 16 modules into one CSV row in m_bms_row, and SaveBMS() appends
// that row to the hourly file or to a fallback below /tmp/test. The Battery fixture covers reading
// and row layout; BmsFile adds storage roots and the failure bits in m_sys_flags. A file test
// needs Storage() first, then ReadRow(), then Save(), since each step uses what the one before
// left in m_z.
const char SN[] = "00000C0312345678";

class Battery : public CoordinatorLine {
protected:
    void SetUp() override
    {
        CoordinatorLine::SetUp();
        m_z->m_cfg.m_delay_time_2 = 200000;
        AddRecord(0, SN);
        m_z->m_snCount = 1;
        m_z->m_devices[0].m_Addr = 7;
        m_z->m_devices[0].m_Device = 12;
        // The cycle fields follow struct tm: years since 1900 and months from 0, so these lines
        // mean 2024-03-05 10:15.
        m_z->m_cycle_year = 2024 - 1900;
        m_z->m_cycle_mon = 2;
        m_z->m_cycle_day = 5;
        m_z->m_cycle_hour = 10;
        m_z->m_cycle_min = 15;
        AnswerModules({});
    }
    // Answers module halves except those in silent: (module 1..16, half 0 or 1).
    void AnswerModules(std::set<std::pair<int, int>> silent)
    {
        // The set is captured by value, so the responder stays valid after AnswerModules()
        // returns.
        m_respond = [silent](const Bytes &req) {
            int start = StartRegister(req), count = (req[4] << 8) | req[5];
            // Registers start at 0x238 with 56 to a module and 28 to a half. Start 0x03A4 is 364
            // past the base: 364 / 56 + 1 gives module 7, and the remainder 28 / 28 gives half 1.
            int module = (start - 0x238) / 56 + 1, half = (start - 0x238) % 56 / 28;
            if (req[1] != 0x03 || silent.count({module, half}))
                return std::vector<Bytes>{};
            return std::vector<Bytes>{V2Answer(req[0], HybridBlocks().Read(start, count))};
        };
    }
    // Here m counts modules from 0, while AnswerModules() and the log text count them from 1.
    int Module(int m, std::string *out = nullptr)
    {
        CaptureStdout();
        int r = m_z->GetHybridBMSModule(0, m);
        std::string text = GetCapturedStdout();
        if (out != nullptr)
            *out = text;
        return r;
    }
    std::string Row()
    {
        CaptureStdout();
        m_z->SetHybridBMSModule(0);
        GetCapturedStdout();
        return m_z->m_bms_row;
    }
    // getline yields no cell after a final comma: "a," gives only "a". The extra empty cell makes
    // up for that, and without it a row whose last register is empty would come out one column
    // short.
    static std::vector<std::string> Cells(const std::string &line)
    {
        std::vector<std::string> out;
        std::string cell;
        std::istringstream in(line);
        while (std::getline(in, cell, ','))
            out.push_back(cell);
        if (!line.empty() && line.back() == ',')
            out.push_back("");
        return out;
    }
};

// A module's first register is 0x238 + 56 * index, and its last half starts 28 later: index 6
// gives 0x238 + 336 = 0x0388, then 0x03A4. An index outside 0 to 15 returns 0 and puts nothing on
// the line.
TEST_F(Battery, ModuleHalves)
{
    struct Case {
        int module;
        int first, last;  // start registers
    } cases[] = {{0, 0x0238, 0x0254}, {6, 0x0388, 0x03A4}, {15, 0x0580, 0x059C}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.module);
        m_sent.clear();
        // Clears the previous module's bytes, so that the comparison below can only pass on data
        // from this read.
        memset(m_z->m_bms_module, 0, sizeof m_z->m_bms_module);
        EXPECT_EQ(Module(c.module), 1);
        std::vector<Bytes> reads = Sent(0x03);
        ASSERT_EQ(reads.size(), 2u);
        EXPECT_EQ(reads[0], WithCRC({7, 0x03, (uint8)(c.first >> 8), (uint8)c.first, 0, 28}));
        EXPECT_EQ(reads[1], WithCRC({7, 0x03, (uint8)(c.last >> 8), (uint8)c.last, 0, 28}));
        // Both halves in order: register r of the module holds r ^ 0xA000.
        for (int k = 0; k < 56; ++k) {
            int want = (c.first + k) ^ 0xA000;
            // Registers are stored high byte first: 0x0238 is answered with 0xA238, so bytes 0 and
            // 1 are 0xA2 and 0x38.
            EXPECT_EQ((m_z->m_bms_module[2 * k] << 8) | m_z->m_bms_module[2 * k + 1], want) << k;
        }
    }
    m_sent.clear();
    EXPECT_EQ(m_z->GetHybridBMSModule(0, 16), 0);
    EXPECT_EQ(m_z->GetHybridBMSModule(0, -1), 0);
    EXPECT_TRUE(Sent(0x03).empty());
}

TEST_F(Battery, OnlyTheFirstHalfMarksTheDeviceAnswered)
{
    m_respond = [this](const Bytes &req) {
        // The request for the last half is sent only once the first half has been handled, so
        // setting m_ok_time here wipes out whatever the first half did to it. If the last half
        // also touched the field, the 5 would not survive to the check below.
        if (StartRegister(req) == 0x0254)
            m_z->m_devices[0].m_ok_time = 5;  // after the first half was taken
        return std::vector<Bytes>{
            V2Answer(req[0], HybridBlocks().Read(StartRegister(req), (req[4] << 8) | req[5]))};
    };
    m_z->m_devices[0].m_ok_time = 5;
    std::string out;
    ASSERT_EQ(Module(0, &out), 1);
    EXPECT_EQ(m_z->m_devices[0].m_ok_time, 5);
    EXPECT_TRUE(Printed(out, "#### GetHybridBMSModule first half OK ####\n"));
    EXPECT_TRUE(Printed(out, "#### GetHybridBMSModule last half OK ####\n"));
}

// A failing half is asked three times. When the first half fails, the last is not requested, which
// makes 3 requests; when the last fails, the one good read before it makes 4. A reply from address
// 8 has a valid checksum but is still reported as a CRC Error, because the request went to address
// 7.
TEST_F(Battery, AHalfThatDoesNotAnswer)
{
    struct Case {
        int half;
        Bytes reply;  // empty: silence
        size_t requests;
        const char *outcome;
    } cases[] = {
        {0, {}, 3, "No Response"},
        {1, {}, 4, "No Response"},
        {1, WithCRC({8, 0x03, 0x02, 0, 0}), 4, "CRC Error"},  // another address
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.half);
        m_sent.clear();
        int half = c.half;
        Bytes reply = c.reply;
        m_respond = [half, reply](const Bytes &req) {
            int start = StartRegister(req);
            // Index 15 starts at 0x580, so 0x580 gives half 0 and 0x59C gives half 1.
            if ((start - 0x580) / 28 == half)
                return reply.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{reply};
            return std::vector<Bytes>{V2Answer(req[0], HybridBlocks().Read(start, 28))};
        };
        StartLog();
        std::string out;
        EXPECT_EQ(Module(15, &out), 0);
        EXPECT_EQ(Sent(0x03).size(), c.requests);
        std::string part = c.half == 0 ? "first half " : "last half ";
        EXPECT_TRUE(Printed(out, "#### GetHybridBMSModule " + part + c.outcome + " ####\n"));
        // The log names module 16 for index 15.
        EXPECT_TRUE(Printed(LogText(), "DataLogger GetHybridBMSModule() : addr 7, module 16, " +
                                           part + c.outcome + "\n"));
    }
}

// Every row starts with its time stamp, ends with a line feed and has the
// header's columns: a module not read leaves its 56 cells empty.
TEST_F(Battery, RowsKeepTheHeadersColumns)
{
    // The last character is cut off so that it does not become part of the last column's name. The
    // columns are the time stamp, the register range and 16 * 56 = 896 registers.
    const std::vector<std::string> header = Cells(std::string(m_z->m_bms_header, strlen(m_z->m_bms_header) - 1));
    ASSERT_EQ(header.size(), 2u + 896u);
    struct Case {
        const char *name;
        std::set<std::pair<int, int>> silent;
    } cases[] = {
        {"all read", {}},
        {"modules 1, 7 and 16 silent", {{1, 0}, {7, 0}, {16, 0}}},
        {"first half only", {{2, 1}, {16, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AnswerModules(c.silent);
        std::string row = Row();
        ASSERT_FALSE(row.empty());
        EXPECT_EQ(row.back(), '\n');
        EXPECT_EQ(row.find('\n'), row.size() - 1);
        std::vector<std::string> cells = Cells(row.substr(0, row.size() - 1));
        ASSERT_EQ(cells.size(), header.size());
        EXPECT_EQ(cells[0], "2024-03-05 10:15:00");
        EXPECT_EQ(cells[1], "0x238-0x5B7");
        std::set<int> unread;
        for (const auto &s : c.silent)
            unread.insert(s.first);
        // Column k belongs to register 0x238 + k: k = 0 expects 0xA238 in module 1, and k = 895 is
        // register 0x5B7 in module 16.
        for (int k = 0; k < 896; ++k) {
            int module = k / 56 + 1;
            char want[8] = "";
            if (!unread.count(module))
                snprintf(want, sizeof want, "0x%04X", (0x238 + k) ^ 0xA000);
            EXPECT_EQ(cells[2 + k], want) << "register " << 0x238 + k;
        }
        // Counts complete modules only: 13 with three silent ones, 14 with two half-read ones.
        EXPECT_EQ(m_z->m_bms_read, 16 - (int)unread.size());
    }
    // 21 + 896 * 6 + 1 is 5398 characters, which pins the header's exact length as well as its
    // column count.
    EXPECT_EQ(strlen(m_z->m_bms_header), 21u + 896u * 6u + 1u);
}

class BmsFile : public Battery {
protected:
    // Storage below root; the cycle's LOG slot file tells which root it is.
    void Storage(const std::string &root)
    {
        snprintf(m_z->m_out.m_paths.m_root_path, PATH_SIZE, "%s", root.c_str());
        snprintf(m_z->m_out.m_paths.m_bms_path, PATH_SIZE, "%s/BMS/20240305", root.c_str());
        snprintf(m_z->m_out.m_log_file, PATH_SIZE, "%s/XML/LOG/20240305/1015", root.c_str());
        MakeDirs(root + "/BMS/20240305");
        MakeDirs("/tmp/test/BMS/20240305");
        // Has to come after the paths above are set, because it builds m_bms_file from them.
        m_z->SetBMSPath(0);
    }
    // Returns what SaveBMS() returned: 1 when the row was stored, be it on the storage or in the
    // fallback, and 0 when it was stored nowhere. A caller has to look at the flags or the log to
    // tell these cases apart.
    int Save(std::string *log = nullptr)
    {
        StartLog();
        CaptureStdout();
        int r = m_z->SaveBMS();
        GetCapturedStdout();
        std::string text = LogText();
        if (log != nullptr)
            *log = text;
        return r;
    }
    void ReadRow()
    {
        AnswerModules({});
        Row();
    }
    std::string Header() const { return m_z->m_bms_header; }
};

TEST_F(BmsFile, HeaderOnlyInANewFile)
{
    Storage("/mnt");
    // The name is the serial number and the hour, so the cycles at 10:15 and 10:20 share one file.
    EXPECT_STREQ(m_z->m_bms_file, "/mnt/BMS/20240305/00000C0312345678_10");
    ReadRow();
    // A copy is needed, because the next ReadRow() replaces m_bms_row while the final comparison
    // still wants the first row.
    const std::string row = m_z->m_bms_row;
    m_z->m_out.m_paths.m_sys_flags = SYS_SAVE_USB_FAIL | SYS_NO_SD;
    std::string log;
    EXPECT_EQ(Save(&log), 1);
    EXPECT_EQ(Read(m_z->m_bms_file), Header() + row);
    EXPECT_TRUE(Printed(log, "DataLogger SaveBMS() : write /mnt/BMS/20240305/00000C0312345678_10 OK\n"));
    EXPECT_EQ(m_z->m_out.m_paths.m_sys_flags, (uint32_t)SYS_NO_SD);  // the stick's failure bit cleared
    // The next cycle of the same hour: only its row.
    m_z->m_cycle_min = 20;
    ReadRow();
    EXPECT_EQ(Save(), 1);
    EXPECT_EQ(Read(m_z->m_bms_file), Header() + row + m_z->m_bms_row);
    EXPECT_FALSE(Exists("/tmp/test/BMS/20240305/00000C0312345678_10"));
}

// A battery that answers no module is no storage failure.
TEST_F(BmsFile, NoModuleAnsweredWritesNoRow)
{
    Storage("/tmp/sdcard");
    std::set<std::pair<int, int>> all;
    // Silencing the first halves is enough, as a last half is not requested after a failed first
    // one.
    for (int m = 1; m <= 16; ++m)
        all.insert({m, 0});
    AnswerModules(all);
    Row();
    // Both starting values must come back unchanged: with no row to write, SaveBMS() neither
    // raises a failure bit nor clears one left from an earlier cycle.
    for (uint32_t flags : {0u, (uint32_t)SYS_SAVE_SD_FAIL}) {
        m_z->m_out.m_paths.m_sys_flags = flags;
        std::string log;
        EXPECT_EQ(Save(&log), 0);
        EXPECT_EQ(m_z->m_out.m_paths.m_sys_flags, flags);
        EXPECT_FALSE(Exists(m_z->m_bms_file));
        EXPECT_FALSE(Exists("/tmp/test/BMS/20240305/00000C0312345678_10"));
        EXPECT_TRUE(Printed(log, "DataLogger SaveBMS() : no module answered, no row written\n"));
    }
}

// The storage root selects the bit: /tmp/sdcard sets SYS_SAVE_SD_FAIL and /mnt sets
// SYS_SAVE_USB_FAIL. The row still counts as saved, since the fallback took it.
TEST_F(BmsFile, FailedWriteGoesToTheFallbackAndSetsTheBit)
{
    struct Case {
        const char *root;
        uint32_t bit;
    } cases[] = {{"/tmp/sdcard", SYS_SAVE_SD_FAIL}, {"/mnt", SYS_SAVE_USB_FAIL}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.root);
        Storage(c.root);
        const std::string fallback = "/tmp/test/BMS/20240305/00000C0312345678_10";
        // Both cases use the same fallback file. Left in place, it would get the second row
        // appended without a header, and the comparison with header plus row would fail.
        RemoveFile(fallback.c_str());
        MakeDirs(m_z->m_bms_file);  // a folder where the file should be: it does not open
        ReadRow();
        const std::string row = m_z->m_bms_row;
        m_z->m_out.m_paths.m_sys_flags = 0;
        std::string log;
        EXPECT_EQ(Save(&log), 1);
        EXPECT_EQ(m_z->m_out.m_paths.m_sys_flags, c.bit);
        EXPECT_TRUE(Printed(log, std::string("DataLogger SaveBMS() : open ") + m_z->m_bms_file +
                                     " Fail\n"));
        EXPECT_TRUE(Printed(log, "DataLogger SaveBMS() : write to tmp OK\n"));
        EXPECT_EQ(Read(fallback), Header() + row);

        // A later good write on the storage clears the bit.
        rmdir(Host(m_z->m_bms_file).c_str());
        // Saves the same row again, as m_bms_row has not been rebuilt. The file on the storage is
        // new at this point and so gets its own header, while the fallback must not grow.
        EXPECT_EQ(Save(), 1);
        EXPECT_EQ(m_z->m_out.m_paths.m_sys_flags, 0u);
        EXPECT_EQ(Read(m_z->m_bms_file), Header() + row);
        EXPECT_EQ(Read(fallback), Header() + row);
    }
}

// Every write is checked: a file that takes no bytes is a failed write,
// never logged OK, and the row goes to the fallback.
TEST_F(BmsFile, WriteThatFailsIsNoSuccess)
{
    Storage("/tmp/sdcard");
    // /dev/full can be opened but refuses data with ENOSPC, so this reaches the write check, which
    // the folder trick of the other tests cannot do.
    ASSERT_EQ(symlink("/dev/full", Host(m_z->m_bms_file).c_str()), 0);
    ReadRow();
    std::string log;
    EXPECT_EQ(Save(&log), 1);
    EXPECT_TRUE(Printed(log, std::string("DataLogger SaveBMS() : write ") + m_z->m_bms_file +
                                 " Fail\n"));
    EXPECT_EQ(log.find(std::string("write ") + m_z->m_bms_file + " OK"), std::string::npos);
    EXPECT_EQ(m_z->m_out.m_paths.m_sys_flags, (uint32_t)SYS_SAVE_SD_FAIL);
    EXPECT_EQ(Read("/tmp/test/BMS/20240305/00000C0312345678_10"), Header() + m_z->m_bms_row);
}

// Below /tmp/test the storage file and the fallback are the same path, so a failed open ends the
// attempt. In the second case the two paths differ and both are blocked, so the fallback is tried
// and fails as well. Either way nothing is stored and the result is 0.
TEST_F(BmsFile, NoSecondTryBelowTheFallbackRoot)
{
    struct Case {
        const char *root;
        bool fallback_blocked;
        const char *last_line;
    } cases[] = {
        {"/tmp/test", false, "DataLogger SaveBMS() : open /tmp/test/BMS/20240305/00000C0312345678_10 Fail\n"},
        {"/tmp/sdcard", true, "DataLogger SaveBMS() : open tmp Fail\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.root);
        Storage(c.root);
        MakeDirs(m_z->m_bms_file);
        if (c.fallback_blocked)
            MakeDirs("/tmp/test/BMS/20240305/00000C0312345678_10");
        ReadRow();
        m_z->m_out.m_paths.m_sys_flags = 0;
        std::string log;
        EXPECT_EQ(Save(&log), 0);
        EXPECT_TRUE(Printed(log, c.last_line));
        EXPECT_EQ(log.find("tmp OK"), std::string::npos);
    }
}

}  // namespace
