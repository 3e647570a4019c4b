// The native family object: construction, Init's renumbering and
// generation, the time's-up and failure rules, and polling cycles against
// a line that answers like the plant.
#include "native_testutil.h"
#include "virtual_clock.h"

#include <algorithm>
#include <cstring>
#include <poll.h>
#include <set>

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

TEST(NativeRules, TimesUpOnlyForACycleThatRanIntoAnotherHour)
{
    // Times as day of March, hour, minute (2024).
    struct Case {
        int cycle_day, cycle_hour, cycle_min;
        int now_day, now_hour, now_min;
        bool up;
    } cases[] = {
        {5, 10, 59, 5, 11, 0, true},    // a 10:59 cycle still polling at 11:00
        {5, 10, 5, 5, 11, 0, true},
        {5, 10, 59, 5, 11, 1, true},    // no check fell in minute 0
        {5, 10, 59, 5, 12, 30, true},
        {5, 23, 59, 6, 0, 1, true},     // past midnight
        {5, 10, 59, 6, 10, 59, true},   // the same time a day later
        {5, 10, 59, 5, 10, 59, false},
        {5, 10, 5, 5, 10, 59, false},   // same hour
        {5, 2, 55, 5, 2, 0, true},      // the hour again, summer time over
        {5, 11, 0, 5, 11, 0, false},    // an 11:00 cycle runs to its end
        {5, 11, 0, 5, 11, 30, false},
        {5, 11, 0, 5, 12, 1, false},    // however long it takes
        {5, 23, 0, 6, 0, 5, false},
    };
    for (const Case &c : cases) {
        struct tm cycle = {}, now = {};
        cycle.tm_year = now.tm_year = 124;
        cycle.tm_mon = now.tm_mon = 2;
        cycle.tm_mday = c.cycle_day;
        cycle.tm_hour = c.cycle_hour;
        cycle.tm_min = c.cycle_min;
        now.tm_mday = c.now_day;
        now.tm_hour = c.now_hour;
        now.tm_min = c.now_min;
        EXPECT_EQ(TimeIsUp(cycle, now), c.up)
            << c.cycle_day << " " << c.cycle_hour << ":" << c.cycle_min << " at " << c.now_day
            << " " << c.now_hour << ":" << c.now_min;
    }
    // Another month or year with the same day and hour.
    struct tm cycle = {}, now = {};
    cycle.tm_year = now.tm_year = 124;
    cycle.tm_mday = now.tm_mday = 5;
    cycle.tm_hour = now.tm_hour = 10;
    cycle.tm_min = 59;
    now.tm_mon = 1;
    EXPECT_TRUE(TimeIsUp(cycle, now));
    now.tm_mon = 0;
    now.tm_year = 125;
    EXPECT_TRUE(TimeIsUp(cycle, now));
}

class NativeObject : public Sandbox {};

TEST_F(NativeObject, ConstructionNumbersTheTableAndBuildsTheBmsHeader)
{
    Write("/tmp/DeviceList", "old list");
    CaptureStdout();
    std::unique_ptr<CZ655> z(new CZ655);
    EXPECT_EQ(GetCapturedStdout(), "create bms header\nend\n");
    EXPECT_FALSE(Exists("/tmp/DeviceList"));
    for (int i = 0; i < DEVICE_COUNT; ++i) {
        EXPECT_EQ(z->m_devices[i].m_Addr, i + 1);
        EXPECT_EQ(z->m_devices[i].m_Device, -2);
        EXPECT_STREQ(z->m_devices[i].m_Sn, "");
    }
    EXPECT_EQ(z->m_first_addr, 1);
    EXPECT_TRUE(z->m_first && z->m_last);
    EXPECT_EQ(z->m_snCount, 0);
    std::string header = z->m_bms_header;
    const size_t cells = 0x5B7 - 0x238 + 1;
    EXPECT_EQ(header.size(), strlen("time,from/end address") + 6 * cells + 1);
    EXPECT_EQ(header.substr(0, 33), "time,from/end address,0x238,0x239");
    EXPECT_EQ(header.substr(header.size() - 13), ",0x5B6,0x5B7\n");
}

TEST(NativeRules, NumberingNeverRepeatsAnAddressNorGivesZero)
{
    struct Case {
        int first_addr, usable;
        std::vector<std::pair<int, int>> addrs;  // record, address
    } cases[] = {
        {1, 253, {{0, 1}, {252, 253}}},
        {2, 252, {{0, 2}, {251, 253}, {252, 0}}},
        {250, 250, {{0, 250}, {3, 253}, {4, 1}, {5, 2}, {249, 246}, {250, 0}}},
        {253, 250, {{0, 253}, {1, 1}, {249, 249}, {250, 0}}},
        {256, 252, {{0, 1}, {251, 252}, {252, 0}}},     // 0 is left out
        {2147483647, 252, {{0, 253}, {1, 1}, {251, 251}, {252, 0}}},
        {-5, 250, {{0, 251}, {2, 253}, {3, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first_addr);
        DeviceRecord table[DEVICE_COUNT];
        memset(table, 0xAA, sizeof table);
        ASSERT_EQ(NumberTable(c.first_addr, table), c.usable);
        for (const auto &ra : c.addrs)
            EXPECT_EQ(table[ra.first].m_Addr, ra.second) << "record " << ra.first;
        bool seen[256] = {};
        for (int i = 0; i < c.usable; ++i) {
            EXPECT_NE(table[i].m_Addr, 0) << "record " << i;
            EXPECT_FALSE(seen[table[i].m_Addr]) << "record " << i << " repeats " << table[i].m_Addr;
            seen[table[i].m_Addr] = true;
        }
        for (int i = c.usable; i < DEVICE_COUNT; ++i)
            EXPECT_EQ(table[i].m_Addr, 0) << "record " << i;
    }
}

TEST(NativeRules, AVisitRaisesTheErrorCountByAtMostOne)
{
    struct Case {
        std::vector<std::vector<bool>> visits;  // the reads of each visit
        int err;
    } cases[] = {
        {{{false, false, false}}, 1},
        {{{false}, {false}, {false}}, 3},
        {{{false}, {false}, {true}}, 0},
        {{{false}, {false, true}}, 0},    // a good read resets it
        {{{true, false}, {false}}, 2},
        {{{false}, {true}, {false}, {false}}, 2},
    };
    std::unique_ptr<CZ655> z;
    CaptureStdout();
    z.reset(new CZ655);
    GetCapturedStdout();
    for (const Case &c : cases) {
        z->m_devices[4].m_Err = 0;
        for (const std::vector<bool> &visit : c.visits) {
            for (bool ok : visit)
                z->CountRead(4, ok);
            z->m_loopflag = 0;  // after every device
        }
        EXPECT_EQ(z->m_devices[4].m_Err, c.err);
    }
    z->CountRead(4, false);
    z->CountRead(4, false);
    EXPECT_EQ(z->m_loopflag, 2);  // every failed read counted in the visit
}

// The white-list count answer and one page of serials.
Bytes CountAnswer(int count, int checksum)
{
    return WithCRC({0x01, 0x30, 0x0F, 0, 0, 0, 0, 0, 0, (uint8)(count >> 8), (uint8)count,
                    (uint8)(checksum >> 8), (uint8)checksum});
}

Bytes SerialPage(const std::vector<Bytes> &sns)
{
    Bytes b = {0x01, 0x31, (uint8)(8 * sns.size() + 11), 0, 0, 0, 0, 0, 0};
    for (const Bytes &sn : sns)
        b.insert(b.end(), sn.begin(), sn.end());
    return WithCRC(b);
}

class NativeCycle : public CoordinatorLine {
protected:
    void SetUp() override
    {
        CoordinatorLine::SetUp();
        Dlsetting("option delay_time_1 '200000'\noption delay_time_2 '200000'");
        // A cycle at minute 0 of this hour: the time's-up rule never ends it.
        time_t now = ClockNow();
        struct tm t;
        localtime_r(&now, &t);
        m_cycle = (long)now - t.tm_min * 60 - t.tm_sec;
        m_hour = t.tm_hour;
        char day[48];
        snprintf(day, sizeof day, "%4d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
        m_day = day;
    }
    void Device(int i, const char *sn, int device, int fwver)
    {
        AddRecord(i, sn);
        DeviceRecord &d = m_z->m_devices[i];
        d.m_Device = device;
        d.m_FWVer = fwver;
        d.m_Online = 1;
        d.m_ok_time = (int)ClockNow();
        if (m_z->m_snCount < i + 1)
            m_z->m_snCount = i + 1;
    }
    // A generation-3 coordinator whose list holds the serials 10.. and 20..
    void CoordinatorWithTwo()
    {
        const Bytes a = Serial(0x10), b = Serial(0x20);
        int checksum = 0;
        for (uint8 x : Concat(a, b))
            checksum += x;
        m_respond = [a, b, checksum](const Bytes &req) {
            if (req[1] == 0x30)
                return std::vector<Bytes>{CountAnswer(2, checksum)};
            if (req[1] == 0x31)
                return std::vector<Bytes>{SerialPage({a, b})};
            return std::vector<Bytes>{};
        };
    }
    int Cycle()
    {
        m_sent.clear();
        // Every cycle here is for the same slot, and a slot is filled only
        // once: what a cycle saved is taken away for the next one.
        bool saved_before = Exists(SlotFile());
        CaptureStdout();
        int r = m_z->GetData(m_cycle, true, true);
        m_out = GetCapturedStdout();
        if (!saved_before)
            RemoveFile(SlotFile().c_str());
        return r;
    }
    // Start registers of the version-2 reads sent to addr.
    std::vector<int> ReadsOf(uint8 addr)
    {
        std::vector<int> regs;
        for (const Bytes &r : Sent(0x03))
            if (r[0] == addr)
                regs.push_back(StartRegister(r));
        return regs;
    }
    std::string SlotFile() const
    {
        char name[32];
        snprintf(name, sizeof name, "/%02d00", m_hour);
        return "/tmp/test/XML/LOG/" + m_day + name;
    }

    long m_cycle = 0;
    int m_hour = 0;
    std::string m_day;
    std::string m_out;
};

TEST_F(NativeCycle, InitRenumbersAndTakesTheCoordinatorsList)
{
    struct Case {
        int first_addr;
        std::vector<std::pair<int, int>> addrs;  // record, address
    } cases[] = {
        {1, {{0, 1}, {1, 2}, {251, 252}, {252, 253}}},
        // 254 and 255 would repeat 253: those records get no address.
        {3, {{0, 3}, {1, 4}, {249, 252}, {250, 253}, {251, 0}, {252, 0}}},
    };
    CoordinatorWithTwo();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first_addr);
        DeviceRecord &old = m_z->m_devices[100];
        snprintf(old.m_Sn, sizeof old.m_Sn, "FFFFFFFFFFFFFFFF");
        old.m_Err = 2;
        old.m_Device = 12;
        CaptureStdout();
        int fd = m_z->m_fd;
        int r = m_z->Init(c.first_addr, 1, false, false, fd);
        std::string out = GetCapturedStdout();

        EXPECT_EQ(r, 0);
        EXPECT_EQ(m_z->m_fd, fd);
        EXPECT_EQ(m_z->m_first_addr, c.first_addr);
        for (const auto &ra : c.addrs)
            EXPECT_EQ(m_z->m_devices[ra.first].m_Addr, ra.second) << "record " << ra.first;
        EXPECT_STREQ(old.m_Sn, "");
        EXPECT_EQ(old.m_Err, 0);
        EXPECT_EQ(old.m_Device, -2);
        EXPECT_EQ(m_z->m_plcver, 3);
        EXPECT_EQ(m_z->m_snCount, 2);
        char table[256];
        snprintf(table, sizeof table,
                 "################ m_snCount = 2 #################\n"
                 "i = 0, addr = %d, dev = 0, sn = 1011121314151617\n"
                 "i = 1, addr = %d, dev = 0, sn = 2021222324252627\n"
                 "################################################\n"
                 "\n##### Z655 Init End #####\n",
                 c.first_addr, c.first_addr + 1);
        EXPECT_TRUE(Printed(out, "#### Z655 Init Start ####\n"));
        EXPECT_TRUE(Printed(out, "m_plcver = 3\n"));
        EXPECT_TRUE(Printed(out, table));
        EXPECT_FALSE(Printed(out, "port = "));
        EXPECT_EQ(syslog_fd, nullptr);  // closed again
    }
}

TEST_F(NativeCycle, ALaterInitCountsItsTimeFromItsOwnCycle)
{
    // The cycle before ran at minute 30 of the hour before: an Init of this
    // cycle (a record set up anew) must not find its time up.
    CoordinatorWithTwo();
    struct tm before;
    time_t earlier = ClockNow() - 3600;
    localtime_r(&earlier, &before);
    m_z->m_cycle_time = earlier - before.tm_min * 60 + 30 * 60;
    m_z->m_cycle_min = 30;
    m_z->m_cycle_hour = before.tm_hour;
    m_z->m_cycle_day = before.tm_mday;
    m_z->m_cycle_mon = before.tm_mon;
    m_z->m_cycle_year = before.tm_year;
    CaptureStdout();
    int r = m_z->Init(1, 1, false, false, m_z->m_fd);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(m_z->m_plcver, 3);
    EXPECT_EQ(m_z->m_snCount, 2);  // the list download ran to its end
    EXPECT_TRUE(Printed(out, "i = 1, addr = 2, dev = 0, sn = 2021222324252627\n"));
    EXPECT_FALSE(m_z->TimesUp());
}

TEST_F(NativeCycle, ThreeFailedVisitsTakeADeviceOffline)
{
    Device(0, "1000000000000001", 1, 0x100);
    Device(1, "1000000000000002", 1, 0x100);
    m_z->m_plcver = 2;
    Bytes garbage(20, 0x55);
    bool second_ok = false;
    m_respond = [&](const Bytes &req) {
        if (req[1] != 0x03)
            return std::vector<Bytes>{};
        if (req[0] == 2 && !second_ok)
            return std::vector<Bytes>{garbage};  // bytes, but no frame
        return std::vector<Bytes>{V2Answer(req[0], PowerWords())};
    };
    // Visit results of the second device, cycle by cycle: m_Err after it.
    struct Step {
        bool ok;
        int err;
    } steps[] = {{false, 1}, {true, 0}, {false, 1}, {false, 2}, {false, 3}};
    for (const Step &s : steps) {
        second_ok = s.ok;
        ASSERT_EQ(Cycle(), 0);
        EXPECT_EQ(ReadsOf(1), std::vector<int>{0x0200});
        EXPECT_EQ(ReadsOf(2).size(), s.ok ? 1u : 3u);
        EXPECT_EQ(m_z->m_devices[1].m_Err, s.err);
        EXPECT_EQ(m_z->m_devices[0].m_Err, 0);
        char line[64];
        snprintf(line, sizeof line, "Debug : index 1, m_Err = %d, m_loopflag = %d\n", s.err,
                 s.ok ? 0 : 1);
        EXPECT_TRUE(Printed(m_out, line));
    }
    EXPECT_EQ(m_z->m_devices[1].m_Online, 1);

    // The fourth failed cycle in a row: skipped without a request.
    ASSERT_EQ(Cycle(), 0);
    EXPECT_TRUE(Printed(m_out, "Addr 2 SN 1000000000000002 Error 3 times, call ReRegister() later\n"));
    EXPECT_TRUE(ReadsOf(2).empty());
    EXPECT_EQ(ReadsOf(1), std::vector<int>{0x0200});
    EXPECT_EQ(m_z->m_devices[1].m_Online, 0);
    EXPECT_EQ(m_z->m_mi_power.Total_EacL, 3456);  // the first device's block
    EXPECT_EQ(m_z->m_cycle_stage, 2);
}

TEST_F(NativeCycle, NewAndUnknownDevicesAreIdentifiedFirst)
{
    Device(0, "1000000000000001", -1, 0);  // registered just now
    Device(1, "1000000000000002", 12, 0);  // hybrid inverter
    Device(2, "1000000000000003", -2, 0);  // code never read
    Device(3, "1000000000000004", -1, 0);  // registered, silent since
    m_z->m_plcver = 2;
    m_respond = [](const Bytes &req) {
        std::vector<int> words;
        switch (StartRegister(req)) {
        case 0x0008: words = {9}; break;
        case 0x0001: words = IdWords(8); break;
        case 0x0200: words = PowerWords(); break;
        }
        if (req[0] == 2)  // the hybrid inverter's blocks
            words = HybridBlocks().Read(StartRegister(req), (req[4] << 8) | req[5]);
        if (req[1] != 0x03 || req[0] == 4)
            return std::vector<Bytes>{};
        return std::vector<Bytes>{V2Answer(req[0], words)};
    };
    ASSERT_EQ(Cycle(), 0);
    EXPECT_EQ(ReadsOf(1), (std::vector<int>{0x0008, 0x0001}));  // no power read this cycle
    // The hybrid inverter is read as one, not as a micro-inverter.
    std::vector<int> hybrid = ReadsOf(2);
    ASSERT_EQ(hybrid.size(), 7u + 32u);
    EXPECT_EQ(std::vector<int>(hybrid.begin(), hybrid.begin() + 7),
              (std::vector<int>{0x0001, 0x0040, 0x0090, 0x00A0, 0x00B0, 0x00F0, 0x0200}));
    EXPECT_EQ(ReadsOf(3), (std::vector<int>{0x0001, 0x0200}));
    EXPECT_EQ(ReadsOf(4), (std::vector<int>{0x0008, 0x0008, 0x0008}));
    EXPECT_EQ(m_z->m_devices[0].m_Device, 8);  // the identification block's code
    EXPECT_EQ(m_z->m_devices[0].m_FWVer, 0x0102);
    EXPECT_EQ(m_z->m_devices[2].m_Device, 8);
    EXPECT_EQ(m_z->m_devices[3].m_Err, 1);
    EXPECT_EQ(m_z->m_devices[3].m_Device, -1);

    // Identified: from now on the power block alone.
    ASSERT_EQ(Cycle(), 0);
    EXPECT_EQ(ReadsOf(1), std::vector<int>{0x0200});
    EXPECT_EQ(ReadsOf(3), std::vector<int>{0x0200});
}

// The end of a cycle: the slot files from the records of the devices
// polled, then the MIList and the device list.
TEST_F(NativeCycle, ACycleSavesItsSlotFilesTheMIListAndTheDeviceList)
{
    Device(0, "1000000100000001", 1, 0x100);  // single channel
    Device(1, "1000000300000002", 1, 0x100);  // two channels
    m_z->m_plcver = 2;
    m_respond = [](const Bytes &req) {
        return req[1] == 0x03 ? std::vector<Bytes>{V2Answer(req[0], PowerWords())}
                              : std::vector<Bytes>{};
    };
    CaptureStdout();
    ASSERT_EQ(m_z->GetData(m_cycle, true, true), 0);
    GetCapturedStdout();
    CloseLog();

    auto count = [](const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    std::string log = Read(SlotFile());
    EXPECT_EQ(log.compare(0, 9, "<records>"), 0);
    EXPECT_EQ(log.size() % 3, 0u);
    EXPECT_EQ(count(log, "<record dev_id="), 3u);
    for (const char *sn : {"1000000100000001", "A000000300000002", "B000000300000002"})
        EXPECT_EQ(count(log, std::string("sn=\"") + sn + "\""), 1u) << sn;
    // Both error words of the power block are set: an ERRLOG record for each LOG record.
    std::string errlog = SlotFile();
    errlog.replace(errlog.find("/LOG/"), 5, "/ERRLOG/");
    EXPECT_EQ(count(Read(errlog), "<record dev_id="), 3u);
    // No ENV records: the 21 bytes of the framing stay in /tmp.
    EXPECT_EQ(Read("/tmp/tmpenv"), "<records></records>  ");

    std::string list = Read("/tmp/DeviceList");
    EXPECT_EQ(count(list, "\n"), 2u);
    EXPECT_EQ(count(list.substr(list.find('\n')), "<record dev_id="), 4u);  // A and B, twice
    std::string milist = Read("/tmp/tmpMIList");
    EXPECT_EQ(count(milist, "\t<record>\n"), 3u);
    EXPECT_EQ(milist.compare(milist.size() - 10, 10, "</records>"), 0);
}

// A cycle that ran late (it was due an hour ago): its records, slot files
// and folders are those of the cycle time; its log lines carry the time
// they were written, in the file of that hour.
TEST_F(NativeCycle, RecordsTakeTheCycleTimeAndLogLinesTheTimeOfTheEvent)
{
    Device(0, "1000000100000001", 1, 0x100);
    m_z->m_plcver = 2;
    m_respond = [](const Bytes &req) {
        return req[1] == 0x03 ? std::vector<Bytes>{V2Answer(req[0], PowerWords())}
                              : std::vector<Bytes>{};
    };
    const long cycle = m_cycle - 3600;
    struct tm c;
    time_t ct = (time_t)cycle;
    localtime_r(&ct, &c);
    CaptureStdout();
    ASSERT_EQ(m_z->GetData(cycle, true, true), 0);
    GetCapturedStdout();
    CloseLog();
    time_t after = ClockNow();
    struct tm e;
    localtime_r(&after, &e);

    char day[48], slot[160], date[96];
    snprintf(day, sizeof day, "%4d%02d%02d", c.tm_year + 1900, c.tm_mon + 1, c.tm_mday);
    snprintf(slot, sizeof slot, "/tmp/test/XML/LOG/%s/%02d00", day, c.tm_hour);
    snprintf(date, sizeof date, "date=\"%04d-%02d-%02d %02d:00:00\"", c.tm_year + 1900,
             c.tm_mon + 1, c.tm_mday, c.tm_hour);
    ASSERT_TRUE(Exists(slot));
    EXPECT_NE(Read(slot).find(date), std::string::npos);
    EXPECT_NE(Read("/tmp/DeviceList").find(date), std::string::npos);

    char hour_file[160], stamp[16];
    snprintf(hour_file, sizeof hour_file, "/tmp/test/SYSLOG/%4d%02d%02d/%02d", e.tm_year + 1900,
             e.tm_mon + 1, e.tm_mday, e.tm_hour);
    snprintf(stamp, sizeof stamp, "%02d:", e.tm_hour);
    ASSERT_TRUE(Exists(hour_file));
    std::string log = Read(hour_file);
    size_t at = log.find(", DataLogger WriteLogXML() : run");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.compare(at - 8, 3, stamp), 0) << log.substr(at - 8, 40);
}

TEST_F(NativeCycle, AnExistingSlotFileStopsThePolling)
{
    Device(0, "1000000000000001", 1, 0x100);
    m_z->m_plcver = 2;
    m_respond = [](const Bytes &req) {
        return req[1] == 0x03 ? std::vector<Bytes>{V2Answer(req[0], PowerWords())}
                              : std::vector<Bytes>{};
    };
    struct Case {
        int stage;
        bool polled;
    } cases[] = {{0, true}, {1, false}, {2, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stage);
        RemoveFile("/usr/home/White-List.txt");
        MakeDirs("/tmp/test/XML/LOG/" + m_day);
        Write(SlotFile(), "saved before");
        m_z->m_cycle_stage = c.stage;
        // Left by a cycle before (one cut short by time's up, on stage 0).
        m_z->m_out.m_log_buf.Append("<record/>");
        m_z->m_out.m_errlog_buf.Append("<record/>");
        ASSERT_EQ(Cycle(), 0);
        EXPECT_EQ(ReadsOf(1).size(), c.polled ? 1u : 0u);
        EXPECT_EQ(Printed(m_out, "======== " + SlotFile() + " exist! ========\n"), !c.polled);
        EXPECT_EQ(Printed(m_out, "#### i = 0 ####\n"), c.polled);
        EXPECT_EQ(strstr(m_z->m_out.m_log_buf.Text(), "<record/>"), nullptr);
        EXPECT_EQ(strstr(m_z->m_out.m_errlog_buf.Text(), "<record/>"), nullptr);
        EXPECT_EQ(m_z->m_out.m_log_buf.Length() == 0, !c.polled);
        EXPECT_STREQ(m_z->m_out.m_log_file, SlotFile().c_str());
        EXPECT_EQ(Read(SlotFile()), "saved before");
        EXPECT_EQ(m_z->m_cycle_stage, c.stage < 2 ? c.stage + 1 : 2);
        EXPECT_TRUE(Exists("/usr/home/White-List.txt"));  // the white list is still saved
    }
}

TEST_F(NativeCycle, Generation3VisitWaitsForAnIdleCoordinator)
{
    Device(0, "0123456789ABCDEF", 0, 0);
    Device(1, "0123456789ABCDE0", 0, 0x100);
    Device(2, "0123456789ABCDE1", 0, 0);  // its reads get no answer
    m_z->m_devices[1].m_Err = 3;
    m_z->m_plcver = 3;
    m_respond = [](const Bytes &req) {
        if (req[1] == 0x32)
            return std::vector<Bytes>{StatusAnswer(0x01)};
        if (req[1] == 0x33 && StartRegister(req) == 0x0001 && req[7] == 0xEF)
            return std::vector<Bytes>{V3Answer(IdWords(3))};
        return std::vector<Bytes>{};
    };
    ASSERT_EQ(Cycle(), 0);
    EXPECT_EQ(Sent(0x32).size(), 2u);  // the skipped device costs no request
    ASSERT_EQ(Sent(0x33).size(), 2u);
    EXPECT_EQ(Sent(0x36).size(), 1u);
    EXPECT_EQ(m_z->m_devices[0].m_FWVer, 0x0102);
    EXPECT_EQ(m_z->m_devices[0].m_Online, 1);
    EXPECT_TRUE(Printed(m_out, "#### Idle ####\nsleep 1 sec.\n"));
    // Identified, no power data yet: the LOG writer is told by the flag.
    EXPECT_TRUE(Printed(m_out, "Debug : index 0, m_Err = 0, m_loopflag = 10\n"));
    EXPECT_TRUE(
        Printed(m_out, "Addr 2 SN 0123456789ABCDE0 Error 3 times, call ReRegisterV3() later\n"));
    EXPECT_EQ(m_z->m_devices[1].m_Online, 0);
    EXPECT_TRUE(Printed(m_out, "Debug : index 2, m_Err = 1, m_loopflag = 1\n"));
}

// 2024-03-05 at the local time given.
time_t LocalAt(int hour, int minute, int second)
{
    struct tm t = {};
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A busy coordinator costs a visit a minute at a time, an idle one a
// second, on the clock: every pause is taken whole.
TEST_F(NativeCycle, ABusyCoordinatorIsWaitedOutAMinuteAtATime)
{
    const long long SECOND = 1000000;
    for (int busy : {0, 1, 3}) {
        SCOPED_TRACE(busy);
        // A cycle at minute 0, so the time's-up rule never ends it.
        m_hour = 10 + busy;
        m_cycle = (long)LocalAt(m_hour, 0, 0);
        m_day = "20240305";
        VirtualClock::Set((time_t)m_cycle);
        Device(0, "0123456789ABCDEF", 0, 0x100);
        m_z->m_plcver = 3;
        std::vector<long long> asked;  // the time of every status request
        long long read_at = -1;         // and of the power read
        m_respond = [&](const Bytes &req) {
            if (req[1] == 0x32) {
                asked.push_back(VirtualClock::SleptUs());
                return std::vector<Bytes>{StatusAnswer(asked.size() > (size_t)busy ? 0x01 : 0x21)};
            }
            if (req[1] == 0x33 && read_at < 0)
                read_at = VirtualClock::SleptUs();
            return std::vector<Bytes>{};
        };
        ASSERT_EQ(Cycle(), 0);
        ASSERT_EQ(asked.size(), (size_t)busy + 1);
        // The next status request follows a busy answer by the minute and
        // the time one exchange takes.
        for (size_t k = 1; k < asked.size(); ++k) {
            EXPECT_GE(asked[k] - asked[k - 1], 60 * SECOND) << k;
            EXPECT_LT(asked[k] - asked[k - 1], 61 * SECOND) << k;
        }
        EXPECT_GE(read_at - asked.back(), SECOND);
        EXPECT_LT(read_at - asked.back(), 2 * SECOND);
        EXPECT_EQ(Count(m_out, "#### Busy! ####\nsleep 60 sec.\n"), (size_t)busy);
        EXPECT_TRUE(Printed(m_out, "#### Idle ####\nsleep 1 sec.\n"));
    }
}

// A cycle that runs into the next hour ends at its first check there, even
// in the middle of the minute's wait for a busy coordinator.
TEST_F(NativeCycle, TimesUpCutsTheBusyWaitAtTheHour)
{
    struct Case {
        int cycle_min, start_min, start_sec;
        size_t asked;  // status requests before the hour
    } cases[] = {
        {59, 59, 10, 1},
        {58, 58, 30, 2},
        {58, 58, 59, 2},
        {57, 58, 0, 2},  // a cycle that began late
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.start_min) + ":" + std::to_string(c.start_sec));
        time_t cycle = LocalAt(10, c.cycle_min, 0);
        VirtualClock::Set(LocalAt(10, c.start_min, c.start_sec));
        Device(0, "0123456789ABCDEF", 0, 0x100);
        m_z->m_plcver = 3;
        size_t asked = 0;
        m_respond = [&](const Bytes &req) {
            if (req[1] != 0x32)
                return std::vector<Bytes>{};
            ++asked;
            return std::vector<Bytes>{StatusAnswer(0x21)};
        };
        CaptureStdout();
        int r = m_z->GetData((long)cycle, true, true);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(r, -1);
        EXPECT_EQ(ClockNow(), LocalAt(11, 0, 0));
        EXPECT_EQ(asked, c.asked);
        EXPECT_TRUE(Sent(0x33).empty());
    }
}

// Whatever the visit before left in the count (a visit that time's up cut
// short returns before the reset after it), a device that answers is
// recorded as answering.
TEST_F(NativeCycle, EveryVisitStartsWithoutFailures)
{
    struct Case {
        int plcver;
        int left;    // m_loopflag left by the visit before
        int after;   // in the debug line after the visit
    } cases[] = {
        {2, 1, 0}, {2, 6, 0}, {3, 1, 10}, {3, 6, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "generation " << c.plcver << ", left " << c.left);
        Device(0, "1000000100000001", 1, c.plcver == 2 ? 0x100 : 0);
        m_z->m_plcver = c.plcver;
        m_respond = [](const Bytes &req) {
            if (req[1] == 0x03)
                return std::vector<Bytes>{V2Answer(req[0], PowerWords())};
            if (req[1] == 0x32)
                return std::vector<Bytes>{StatusAnswer(0x01)};
            if (req[1] == 0x33)
                return std::vector<Bytes>{V3Answer(IdWords(3))};
            return std::vector<Bytes>{};
        };
        m_z->m_loopflag = c.left;
        RemoveFile(SlotFile().c_str());
        CaptureStdout();
        ASSERT_EQ(m_z->GetData(m_cycle, true, true), 0);
        std::string out = GetCapturedStdout();
        CloseLog();
        char line[64];
        snprintf(line, sizeof line, "Debug : index 0, m_Err = 0, m_loopflag = %d\n", c.after);
        EXPECT_TRUE(Printed(out, line));
        EXPECT_EQ(m_z->m_offline, 0);
        // Generation 2 read the power block: its values are in the record
        // (its error words make the Status 2); generation 3 identified it.
        std::string log = Read(SlotFile());
        EXPECT_EQ(log.find("<Inv_Temp>") != std::string::npos, c.plcver == 2) << log;
        EXPECT_NE(log.find(c.plcver == 2 ? "<Status>2</Status>" : "<Status>0</Status>"),
                  std::string::npos) << log;
    }
}

// A pseudo-terminal playing a USB serial adapter: its master is the far end.
struct Adapter {
    int master = -1;
    std::string slave;
    bool Open()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        fcntl(master, F_SETFL, O_NONBLOCK);
        slave = ptsname(master);
        return true;
    }
    // Every byte that reached the far end so far.
    Bytes Received() const
    {
        Bytes got;
        uint8 buf[512];
        pollfd p = {master, POLLIN, 0};
        while (poll(&p, 1, 200) == 1) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
};

// The adapter is pulled out during the first read (that read fails, as the
// device would), when its far end goes away.
int s_pull = -1;
ssize_t PullingRead(int fd, void *buf, size_t count)
{
    if (s_pull >= 0) {
        close(s_pull);
        s_pull = -1;
    }
    return read(fd, buf, count);
}

bool Contains(const Bytes &hay, const Bytes &needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Pulled out while the first device is read, plugged in again two cycles
// later: no device is visited (nor counted a failure) while the port is
// gone, and the cycle after it is back polls again on the same descriptor.
TEST_F(NativeCycle, AnUnpluggedAdapterStopsThePollingUntilItIsBack)
{
    Device(0, "1000000000000001", -1, 0);  // code to be read: no re-registration
    Device(1, "1000000000000002", -1, 0);
    m_z->m_plcver = 2;
    Adapter first, second;
    ASSERT_TRUE(first.Open());
    const std::string link = Host("/dev/ttyUSB0");
    ASSERT_EQ(symlink(first.slave.c_str(), link.c_str()), 0);
    CaptureStdout();
    int port = MyModbusDrvInit("/dev/ttyUSB0", 9600, 8, 'N', 1);
    GetCapturedStdout();
    ASSERT_GE(port, 0);
    const int line = m_z->m_fd;
    m_z->m_fd = port;

    unlink(link.c_str());
    s_pull = first.master;
    SerialRead = PullingRead;
    ASSERT_EQ(Cycle(), 0);
    EXPECT_TRUE(Printed(m_out, "#### i = 0 ####\n"));
    EXPECT_TRUE(Printed(m_out, "#### GetDevice No Response ####\n"));
    EXPECT_TRUE(Printed(m_out, "#### Port /dev/ttyUSB0 lost ####\n"));
    EXPECT_FALSE(Printed(m_out, "#### i = 1 ####"));
    EXPECT_EQ(m_z->m_devices[0].m_Err, 1);
    EXPECT_EQ(m_z->m_devices[1].m_Err, 0);

    ASSERT_EQ(Cycle(), 0);  // still out
    EXPECT_FALSE(Printed(m_out, "#### i = "));
    EXPECT_FALSE(Printed(m_out, "#### Port /dev/ttyUSB0"));
    EXPECT_EQ(m_z->m_devices[0].m_Err, 1);
    EXPECT_EQ(m_z->m_devices[1].m_Err, 0);

    ASSERT_TRUE(second.Open());
    ASSERT_EQ(symlink(second.slave.c_str(), link.c_str()), 0);
    ASSERT_EQ(Cycle(), 0);
    EXPECT_TRUE(Printed(m_out, "#### Port /dev/ttyUSB0 back ####\n"));
    EXPECT_TRUE(Printed(m_out, "#### i = 0 ####\n"));
    EXPECT_TRUE(Printed(m_out, "#### i = 1 ####\n"));
    EXPECT_EQ(m_z->m_fd, port);
    Bytes heard = second.Received();
    EXPECT_TRUE(Contains(heard, WithCRC({0x01, 0x03, 0x00, 0x08, 0x00, 0x01})));
    EXPECT_TRUE(Contains(heard, WithCRC({0x02, 0x03, 0x00, 0x08, 0x00, 0x01})));

    m_z->m_fd = line;
    close(port);
    close(second.master);
}

// ---- hybrid inverters ----------------------------------------------------------

class HybridCycle : public NativeCycle {
protected:
    void SetUp() override
    {
        NativeCycle::SetUp();
        Device(0, "00000C0312345678", 12, 0);
        m_z->m_plcver = 2;
        m_silent_from = 0;
        // Blocks answered from m_blocks, writes acknowledged; reads of
        // start registers at or above m_silent_from (when set) go unanswered.
        m_respond = [this](const Bytes &req) {
            if (req[1] == 0xFF)
                return std::vector<Bytes>{AllocAck()};
            if (req[1] == 0x10)
                return std::vector<Bytes>{WriteAck(req)};
            int start = StartRegister(req), count = (req[4] << 8) | req[5];
            if (req[1] != 0x03 || (m_silent_from != 0 && start >= m_silent_from) ||
                m_silent.count(start))
                return std::vector<Bytes>{};
            std::vector<int> w = m_blocks.Read(start, count);
            if (start == 0x0001 && count < 14)  // what a micro-inverter read of it gets
                w.assign(m_blocks.id.begin(), m_blocks.id.begin() + count);
            if (w.empty())
                return std::vector<Bytes>{WithCRC({req[0], 0x83, 0x02})};
            return std::vector<Bytes>{V2Answer(req[0], w)};
        };
    }
    // The cycle time of minute 0 of the given hour today.
    long At(int hour) const { return m_cycle + (hour - m_hour) * 3600L; }
    int CycleAt(long when)
    {
        m_sent.clear();
        CaptureStdout();
        int r = m_z->GetData(when, true, true);
        m_out = GetCapturedStdout();
        CloseLog();
        return r;
    }
    std::string SlotText(const char *kind, long when)
    {
        struct tm t;
        time_t tt = (time_t)when;
        localtime_r(&tt, &t);
        char name[96];
        snprintf(name, sizeof name, "/tmp/test/XML/%s/%4d%02d%02d/%02d%02d", kind,
                 t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
        return Exists(name) ? Read(name) : "";
    }

    HybridBlocks m_blocks;
    int m_silent_from = 0;
    std::set<int> m_silent;
};

TEST_F(HybridCycle, VisitInOrderWithBatteryAndRecords)
{
    m_blocks.rt[43] = 17;  // Error_Code
    ASSERT_EQ(CycleAt(m_cycle), 0);
    std::vector<int> reads = ReadsOf(1);
    std::vector<int> want = {0x0001, 0x0040, 0x0090, 0x00A0, 0x00B0, 0x00F0, 0x0200};
    for (int m = 0; m < 16; ++m) {
        want.push_back(0x0238 + 56 * m);
        want.push_back(0x0254 + 56 * m);
    }
    EXPECT_EQ(reads, want);
    EXPECT_TRUE(Sent(0x10).empty());  // no clock write on the first cycle
    EXPECT_TRUE(Printed(m_out, "Debug : index 0, m_Err = 0, m_loopflag = 0\n"));
    std::string log = SlotText("LOG", m_cycle);
    EXPECT_NE(log.find("sn=\"00000C0312345678\"><dc_power>"), std::string::npos);
    EXPECT_NE(log.find("<Status>2</Status><BMS_Voltage>51.24</BMS_Voltage>"), std::string::npos);
    EXPECT_NE(SlotText("ERRLOG", m_cycle).find("sn=\"00000C0312345678\"><code>17</code>"),
              std::string::npos);
    char bms[96];
    snprintf(bms, sizeof bms, "/tmp/test/BMS/%s/00000C0312345678_%02d", m_day.c_str(), m_hour);
    std::string file = Read(bms);
    EXPECT_EQ(file.compare(0, strlen(m_z->m_bms_header), m_z->m_bms_header), 0);
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
    std::string list = Read("/tmp/DeviceList");
    EXPECT_EQ(list.rfind("001 <SN>00000C0312345678</SN> <STATE>1</STATE> "
                         "<DEVICE>Morvek-Hybrid</DEVICE> <ENERGY><record ",
                         0),
              0u);
    EXPECT_NE(list.find("</record></ENERGY><ERROR><record dev_id="), std::string::npos);
}

// The clock is written on the second cycle after start, later only at 00:00.
TEST_F(HybridCycle, ClockWriteOnTheSecondCycleAndAtMidnight)
{
    m_silent = {0x0200};  // no battery: a shorter visit
    struct Step {
        int hour;
        bool write;
    } steps[] = {{1, false}, {2, true}, {3, false}, {0, true}, {4, false}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.hour);
        long when = At(s.hour);
        ASSERT_EQ(CycleAt(when), 0);
        std::vector<Bytes> writes = Sent(0x10);
        ASSERT_EQ(writes.size(), s.write ? 1u : 0u);
        if (s.write) {
            EXPECT_EQ((writes[0][2] << 8) | writes[0][3], 0x0040);
            EXPECT_EQ(writes[0].size(), 41u);
            // The write comes before the visit's reads.
            EXPECT_EQ(m_sent.front()[1], 0x10);
        }
    }
}

// Every read failed: off line by the six reads; one answered read (the
// battery's) resets the error count.
TEST_F(HybridCycle, FailureRuleOverTheSixReads)
{
    struct Case {
        const char *name;
        int silent_from;
        std::set<int> silent;
        int loopflag, err;
        const char *status;
        bool errlog;
        int left;  // failures the visit before left counted (cut short)
    } cases[] = {
        {"all silent", 0x0001, {}, 6, 1, "<Status>1</Status></record>", true, 0},
        {"settings silent", 0, {0x0090}, 1, 0, "<Status>0</Status></record>", false, 0},
        {"battery silent", 0, {0x0200}, 1, 1, "<Status>0</Status></record>", false, 0},
        {"all answer after a cut visit", 0, {}, 0, 0, "<dc_power>", false, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_silent_from = c.silent_from;
        m_silent = c.silent;
        m_z->m_loopflag = c.left;
        m_z->m_devices[0].m_Err = 0;
        m_z->m_cycle_stage = 0;
        RemoveFile(SlotFile().c_str());
        // A case without an ERRLOG record must not find the one before.
        std::string errlog_slot = SlotFile();
        errlog_slot.replace(errlog_slot.find("/LOG/"), 5, "/ERRLOG/");
        RemoveFile(errlog_slot.c_str());
        ASSERT_EQ(CycleAt(m_cycle), 0);
        char line[80];
        snprintf(line, sizeof line, "Debug : index 0, m_Err = %d, m_loopflag = %d\n", c.err,
                 c.loopflag);
        EXPECT_TRUE(Printed(m_out, line));
        std::string log = SlotText("LOG", m_cycle);
        EXPECT_NE(log.find("sn=\"00000C0312345678\">" + std::string(c.status)), std::string::npos)
            << log;
        // Off line exactly when it is reported so.
        EXPECT_EQ(log.find("<Status>1</Status>") != std::string::npos, c.errlog);
        std::string err = SlotText("ERRLOG", m_cycle);
        EXPECT_EQ(err.find("<code>SYS_0010_Off_Line</code>") != std::string::npos, c.errlog);
    }
}

// A micro-inverter that turns into a hybrid inverter: its power reads fail
// until it is taken off line; registered again, its identification block
// tells the new code, and from then on it is read as a hybrid inverter.
TEST_F(HybridCycle, AMicroInverterThatTurnsIntoAHybrid)
{
    Device(0, "0000000112345678", 1, 0x0102);
    // The power block of 33 registers is no block of a hybrid: an exception.
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        RemoveFile(SlotFile().c_str());
        ASSERT_EQ(CycleAt(m_cycle), 0);
        EXPECT_EQ(ReadsOf(1), (std::vector<int>{0x0200, 0x0200, 0x0200}));
        // Recorded without values, nothing read past a frame.
        EXPECT_NE(SlotText("LOG", m_cycle).find("sn=\"0000000112345678\"><Status>1</Status></record>"),
                  std::string::npos);
    }
    RemoveFile(SlotFile().c_str());
    ASSERT_EQ(CycleAt(m_cycle), 0);
    EXPECT_TRUE(ReadsOf(1).empty());
    EXPECT_EQ(m_z->m_devices[0].m_Online, 0);

    CaptureStdout();
    EXPECT_EQ(m_z->DoReRegister(m_cycle), 1);
    GetCapturedStdout();
    EXPECT_EQ(m_z->m_devices[0].m_Device, 0x0110);
    RemoveFile(SlotFile().c_str());
    ASSERT_EQ(CycleAt(m_cycle), 0);
    std::vector<int> reads = ReadsOf(1);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0], 0x0001);
    EXPECT_NE(SlotText("LOG", m_cycle).find("sn=\"0000000112345678\"><dc_power>"),
              std::string::npos);
    EXPECT_NE(Read("/tmp/DeviceList").find("<DEVICE>Morvek-Hybrid</DEVICE>"), std::string::npos);
}

// A record whose identification block is still to be read turns out to be
// a hybrid inverter: that visit reads no micro-inverter power block and
// writes no record (its hybrid blocks were not read: every value would be
// a zero never measured); the next cycle reads it as a hybrid inverter.
TEST_F(HybridCycle, AnIdentificationReadThatFindsAHybrid)
{
    Device(0, "00000C0312345678", 1, 0);
    auto hybrid = m_respond;
    // A hybrid that also answers a read of 33 registers from 0x0200.
    m_respond = [hybrid](const Bytes &req) {
        if (req[1] == 0x03 && StartRegister(req) == 0x0200 && ((req[4] << 8) | req[5]) == 33)
            return std::vector<Bytes>{V2Answer(req[0], std::vector<int>(33, 0x0101))};
        return hybrid(req);
    };
    ASSERT_EQ(CycleAt(m_cycle), 0);
    EXPECT_EQ(ReadsOf(1), (std::vector<int>{0x0001}));
    EXPECT_EQ(m_z->m_devices[0].m_Device, 0x0110);
    EXPECT_EQ(SlotText("LOG", m_cycle).find("00000C0312345678"), std::string::npos);
    EXPECT_TRUE(Printed(m_out, "Debug : index 0, m_Err = 0, m_loopflag = 0\n"));

    RemoveFile(SlotFile().c_str());
    ASSERT_EQ(CycleAt(m_cycle), 0);
    std::vector<int> reads = ReadsOf(1);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0], 0x0001);
    EXPECT_NE(SlotText("LOG", m_cycle).find("sn=\"00000C0312345678\"><dc_power>0.120</dc_power>"),
              std::string::npos)
        << SlotText("LOG", m_cycle);
}

}  // namespace
