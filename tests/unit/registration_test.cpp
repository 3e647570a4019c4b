// Registration: announcements and address assignment, the white-list
// registrations, re-registration of one device, the slotted discovery and
// the two passes after a polling cycle.
#include "native_testutil.h"
#include "native/generation2.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Turns serial bytes into the text form the table stores, so the two can be compared as strings:
// Serial(0x20) becomes "2021222324252627".
std::string Text(const Bytes &sn)
{
    char t[SN_TEXT];
    SerialText(sn.data(), t);
    return t;
}

// XOR with 0xFF changes the last byte whatever its value, so the CRC at the end of the frame no
// longer fits. The frame is taken by value and the caller's copy stays good; it must not be empty.
Bytes Corrupt(Bytes frame)
{
    frame.back() ^= 0xFF;
    return frame;
}

// Adds to the coordinator line what the registration tests share: a table filled to a chosen
// length, a responder that acknowledges allocation frames, and readers for what was sent and
// recorded. Install the responder before the call under test, because a request met without one is
// recorded but gets no answer.
class Registration : public CoordinatorLine {
protected:
    // Records 0 .. n-1 in use with serials of their own.
    void FillTable(int n)
    {
        // Record 1 gets "0000000000000001", and so on. Only the serials and the count are set;
        // addresses and the other fields keep what they had. n must not exceed DEVICE_COUNT.
        for (int i = 0; i < n; ++i)
            snprintf(m_z->m_devices[i].m_Sn, SN_TEXT, "%016X", (unsigned)i);
        m_z->m_snCount = n;
    }
    // Every allocation frame is acknowledged, except for the serial refused.
    void AckAllocations(const Bytes &refused = Bytes())
    {
        // Bytes 7 to 14 of an allocation frame are the serial. The default for refused is empty
        // and never equals an eight-byte slice, so nothing is refused then. It is captured by
        // value because the responder outlives this call.
        m_respond = [refused](const Bytes &req) {
            if (req[1] != 0xFF || Bytes(req.begin() + 7, req.begin() + 15) == refused)
                return std::vector<Bytes>{};
            return std::vector<Bytes>{AllocAck()};
        };
    }
    // The addresses the allocation frames carried, in order.
    std::vector<int> Allocated()
    {
        // The address is carried twice, in bytes 15 and 16, and both must agree. Repeated tries
        // are listed too, so three unanswered frames for address 3 appear as 3, 3, 3.
        std::vector<int> out;
        for (const Bytes &f : Sent(0xFF)) {
            EXPECT_EQ(f[15], f[16]);
            out.push_back(f[15]);
        }
        return out;
    }
    int Allocate(const Bytes &data)
    {
        // The printed text goes to m_out and replaces that of the previous call, so check it
        // before calling again.
        CaptureStdout();
        int r = m_z->AllocateProcess(data.data(), (int)data.size());
        m_out = GetCapturedStdout();
        return r;
    }
    void ExpectRegistered(int index, const Bytes &sn)
    {
        // The state of a record straight after a successful assignment: device type -1, no errors,
        // online, no version, and a time no earlier than the start of the test.
        const DeviceRecord &d = m_z->m_devices[index];
        EXPECT_EQ(std::string(d.m_Sn), Text(sn)) << index;
        EXPECT_EQ(d.m_Device, -1) << index;
        EXPECT_EQ(d.m_Err, 0) << index;
        EXPECT_EQ(d.m_Online, 1) << index;
        EXPECT_EQ(d.m_FWVer, 0) << index;
        EXPECT_GE(d.m_ok_time, m_start) << index;
    }
    std::string m_out;
    // Set when the fixture is built, before the test body runs, so any time recorded during the
    // test is equal or later.
    int m_start = (int)ClockNow();
};

TEST_F(Registration, TwoAnnouncementsInOneAnswerTakeConsecutiveRecords)
{
    FillTable(1);
    // Leaves old values in two unused records, so the zeros that ExpectRegistered wants must be
    // written by the registration.
    m_z->m_devices[1].m_Err = 4;
    m_z->m_devices[2].m_FWVer = 7;
    AckAllocations();
    // The two leading bytes belong to no announcement. They have to be skipped, and the second
    // announcement has to be found right behind the first.
    Bytes data = Concat(Concat({0x55, 0x00}, Announcement(Serial(0x20))), Announcement(Serial(0x40)));
    EXPECT_EQ(Allocate(data), 2);
    EXPECT_EQ(m_z->m_snCount, 3);
    ExpectRegistered(1, Serial(0x20));
    ExpectRegistered(2, Serial(0x40));
    // An address is one more than the record's index here, so records 1 and 2 get addresses 2 and
    // 3.
    EXPECT_EQ(Allocated(), (std::vector<int>{2, 3}));
    EXPECT_TRUE(Printed(m_out, "#### MyAssignAddress(3) OK! ####\n"));
}

TEST_F(Registration, KnownSerialGetsItsOwnAddressAgain)
{
    FillTable(3);
    Bytes known(8);
    // The known serial is taken from the table's own text, which makes the announcement match
    // record 1 exactly.
    SerialBytes(m_z->m_devices[1].m_Sn, known.data(), 8);
    AckAllocations();
    EXPECT_EQ(Allocate(Announcement(known)), 1);
    // The count stays at 3: the serial was found in record 1 and no new record was taken. Its
    // address, 2, is assigned again.
    EXPECT_EQ(m_z->m_snCount, 3);
    ExpectRegistered(1, known);
    EXPECT_EQ(Allocated(), (std::vector<int>{2}));
    EXPECT_TRUE(Printed(m_out, "index = 1\n"));
}

TEST_F(Registration, FailedAssignmentLeavesTheRecordToTheNext)
{
    // With two records in use the next free one is index 2, address 3. The refused serial does not
    // move the count on, so the second serial gets that same record and address.
    FillTable(2);
    AckAllocations(Serial(0x20));
    Bytes data = Concat(Announcement(Serial(0x20)), Announcement(Serial(0x40)));
    EXPECT_EQ(Allocate(data), 1);
    EXPECT_EQ(m_z->m_snCount, 3);
    ExpectRegistered(2, Serial(0x40));
    EXPECT_EQ(Allocated(), (std::vector<int>{3, 3, 3, 3}));  // three tries, then the next
    EXPECT_TRUE(Printed(m_out, "#### MyAssignAddress(3) fail! ####\n"));
}

TEST_F(Registration, FullTableRegistersNoNewSerial)
{
    FillTable(DEVICE_COUNT);
    Bytes last(8);
    SerialBytes(m_z->m_devices[DEVICE_COUNT - 1].m_Sn, last.data(), 8);
    AckAllocations();
    StartLog();
    // The unknown serial comes first on purpose of the check: it finds no room, and the known one
    // behind it must still be handled. The result counts that one alone.
    EXPECT_EQ(Allocate(Concat(Announcement(Serial(0x20)), Announcement(last))), 1);
    EXPECT_EQ(m_z->m_snCount, DEVICE_COUNT);
    // The last record has index 252, hence address 253.
    EXPECT_EQ(Allocated(), (std::vector<int>{253}));  // only the known one
    EXPECT_TRUE(Printed(LogText(),
                        "DataLogger AllocateProcess() : table full, SN 2021222324252627 not registered\n"));
}

TEST_F(Registration, OnlyUsableRecordsAreAllocated)
{
    // First address 250: 250..253, then 1, 2, ... (never 253 twice, never 0).
    m_z->m_usable = NumberTable(250, m_z->m_devices);
    std::vector<Bytes> sns;
    Bytes data;
    // The serials start 0x10 apart, at 0x20, 0x30 up to 0x70, so the six are all different.
    for (int i = 0; i < 6; ++i) {
        sns.push_back(Serial((uint8)(0x20 + 0x10 * i)));
        data = Concat(data, Announcement(sns.back()));
    }
    AckAllocations();
    EXPECT_EQ(Allocate(data), 6);
    EXPECT_EQ(Allocated(), (std::vector<int>{250, 251, 252, 253, 1, 2}));

    // Full at the usable count, not at 253 records.
    FillTable(m_z->m_usable);
    // Forgets the six frames already seen, so the last check covers the final call only. The
    // usable count is 250 here, and a new serial is turned away although the array has 253
    // records.
    m_sent.clear();
    EXPECT_EQ(Allocate(Announcement(Serial(0x99))), 0);
    EXPECT_EQ(m_z->m_snCount, 250);
    EXPECT_TRUE(Sent(0xFF).empty());
}

TEST_F(Registration, WhiteListV3InitRebuildsTheTable)
{
    // The second case lists as many serials as the list array holds; the table must stop at
    // DEVICE_COUNT and the result must say so.
    struct Case {
        int listed, in_table;
    } cases[] = {{3, 3}, {WHITELIST_SIZE, DEVICE_COUNT}};
    for (const Case &c : cases) {
        // None of these five serials is on the list. With the leftovers written into every record
        // below, any value that survives in a listed record would show up in the checks.
        FillTable(5);
        for (int i = 0; i < DEVICE_COUNT; ++i) {
            DeviceRecord &d = m_z->m_devices[i];
            d.m_Device = 7;
            d.m_Err = 2;
            d.m_Online = 1;
            d.m_FWVer = 9;
            d.m_ok_time = 99;
        }
        // The whole list array is filled in both cases, so with m_wl_count at 3 there are more
        // serials behind the third that must be ignored. Serials lie packed, eight bytes each,
        // entry i at offset 8 * i.
        for (int i = 0; i < WHITELIST_SIZE; ++i) {
            Bytes sn = Serial((uint8)i);
            memcpy(m_z->arySNobj + 8 * i, sn.data(), 8);
        }
        m_z->m_wl_count = c.listed;
        CaptureStdout();
        EXPECT_EQ(m_z->WhiteListV3Init(), c.in_table);
        GetCapturedStdout();
        EXPECT_EQ(m_z->m_snCount, c.in_table);
        for (int i = 0; i < c.in_table; ++i) {
            const DeviceRecord &d = m_z->m_devices[i];
            ASSERT_EQ(std::string(d.m_Sn), Text(Serial((uint8)i)));
            ASSERT_EQ(d.m_Addr, i + 1);
            ASSERT_EQ(d.m_Device, 0);
            ASSERT_EQ(d.m_Err + d.m_Online + d.m_FWVer + d.m_ok_time, 0);
        }
        EXPECT_TRUE(m_sent.empty());  // nothing is sent
    }
}

TEST_F(Registration, WhiteListV3InitKeepsWhatItKnewOfListedSerials)
{
    FillTable(2);
    // The list keeps the second record's serial and adds a new one before it.
    DeviceRecord &kept = m_z->m_devices[1];
    kept.m_Device = 2;
    kept.m_FWVer = 0x105;
    kept.m_ok_time = 1709633000;
    kept.m_Err = 1;
    kept.m_Online = 1;
    // The serial is copied out before the rebuild, because kept refers to a record inside the
    // table that WhiteListV3Init rewrites.
    Bytes fresh = Serial(0x77), old(8);
    SerialBytes(kept.m_Sn, old.data(), 8);
    memcpy(m_z->arySNobj, fresh.data(), 8);
    memcpy(m_z->arySNobj + 8, old.data(), 8);
    m_z->m_wl_count = 2;
    CaptureStdout();
    EXPECT_EQ(m_z->WhiteListV3Init(), 2);
    GetCapturedStdout();
    // Record 1 is recognised by its serial and keeps its type, version and last time, while the
    // error count and online flag start again at zero. The new serial in record 0 starts with
    // everything at zero.
    const DeviceRecord &d0 = m_z->m_devices[0], &d1 = m_z->m_devices[1];
    EXPECT_EQ(std::string(d0.m_Sn), Text(fresh));
    EXPECT_EQ(d0.m_Device + d0.m_FWVer + d0.m_ok_time + d0.m_Err + d0.m_Online, 0);
    EXPECT_EQ(std::string(d1.m_Sn), Text(old));
    EXPECT_EQ(d1.m_Device, 2);
    EXPECT_EQ(d1.m_FWVer, 0x105);
    EXPECT_EQ(d1.m_ok_time, 1709633000);
    EXPECT_EQ(d1.m_Err + d1.m_Online, 0);  // polled afresh
}

TEST_F(Registration, WhiteListRegisterKeepsFailedDevicesListed)
{
    memcpy(m_z->arySNobj, Serial(0x20).data(), 8);
    memcpy(m_z->arySNobj + 8, Serial(0x40).data(), 8);
    m_z->m_wl_count = 2;
    // The types are set beforehand and must survive, both for the device that answers and for the
    // one that does not. This differs from AllocateProcess, which leaves -1.
    m_z->m_devices[0].m_Device = 12;  // from the file
    m_z->m_devices[1].m_Device = 3;
    AckAllocations(Serial(0x40));
    StartLog();
    CaptureStdout();
    // The result is the number of listed devices, not of those that answered; the log line at the
    // end gives the answers separately as OK = 1.
    EXPECT_EQ(m_z->WhiteListRegister(), 2);
    std::string out = GetCapturedStdout();

    const DeviceRecord &ok = m_z->m_devices[0], &failed = m_z->m_devices[1];
    EXPECT_EQ(std::string(ok.m_Sn), Text(Serial(0x20)));
    EXPECT_EQ(ok.m_Online, 1);
    EXPECT_EQ(ok.m_Device, 12);
    EXPECT_GE(ok.m_ok_time, m_start);
    EXPECT_EQ(std::string(failed.m_Sn), Text(Serial(0x40)));
    // A listed device that never acknowledged keeps its record and type but stays offline with no
    // time, so a later pass can try it again.
    EXPECT_EQ(failed.m_Online, 0);
    EXPECT_EQ(failed.m_Device, 3);
    EXPECT_EQ(failed.m_ok_time, 0);
    // An empty table starts with the port drained: three removals to all.
    EXPECT_EQ(Sent(0xFE), std::vector<Bytes>(3, WithCRC({0x00, 0xFE, 0x00, 0x02, 0x00, 0x00})));
    // The first device needs one frame. The second gets three with the same address before it is
    // given up.
    EXPECT_EQ(Allocated(), (std::vector<int>{1, 2, 2, 2}));
    EXPECT_TRUE(Printed(out, "\n#### arySNobj[1] parameter ####\nm_snCount = 1\nm_Addr = 2\n"));
    EXPECT_TRUE(Printed(LogText(), "DataLogger WhiteListRegister() end. m_snCount = 2, OK = 1\n"));
}

TEST_F(Registration, ReRegisterRemovesThenAssignsTheSameAddress)
{
    // Eight records put index 6, address 7, in the middle of the table, so a mix-up of index and
    // address would be noticed.
    FillTable(8);
    DeviceRecord &d = m_z->m_devices[6];
    ASSERT_EQ(d.m_Addr, 7);
    d.m_Err = 3;
    Bytes sn(8);
    SerialBytes(d.m_Sn, sn.data(), 8);
    AckAllocations();
    StartLog();
    CaptureStdout();
    EXPECT_EQ(m_z->ReRegister(6), 1);
    GetCapturedStdout();
    // One removal goes to address 7 itself. An empty table is drained differently, with three
    // removals sent to address 0.
    EXPECT_EQ(Sent(0xFE), (std::vector<Bytes>{WithCRC({0x07, 0xFE, 0x00, 0x02, 0x00, 0x00})}));
    std::vector<Bytes> alloc = Sent(0xFF);
    ASSERT_EQ(alloc.size(), 1u);
    // The assignment has to carry the record's own serial, and Allocated then shows that its
    // address is still 7.
    EXPECT_EQ(Bytes(alloc[0].begin() + 7, alloc[0].begin() + 15), sn);
    EXPECT_EQ(Allocated(), (std::vector<int>{7}));
    EXPECT_EQ(d.m_Err, 0);
    EXPECT_EQ(d.m_Online, 1);
    EXPECT_TRUE(Printed(LogText(), "DataLogger ReRegiser() : addr 7 OK\n"));
}

TEST_F(Registration, ReRegisterV3SecondAttemptGoesOutAs4D)
{
    AddRecord(0, "0123456789ABCDEF");
    m_z->m_snCount = 1;
    // Bytes 3 to 7 are the last five of the eight serial bytes, 67 89 AB CD EF. Byte 2 is the
    // frame length: 13 bytes here and two of CRC make 15, or 0x0F. The second attempt differs in
    // its code, and so in its CRC.
    Bytes first = WithCRC({0x01, 0x4B, 0x0F, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFF, 0xFF, 0, 0, 0});
    Bytes second = WithCRC({0x01, 0x4D, 0x0F, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFF, 0xFF, 0, 0, 0});
    // The acknowledgement of the second attempt counts only with code 0x4B.
    for (bool echo : {false, true}) {
        // Both rounds use one fixture, so the sent frames and the online flag are reset; otherwise
        // the second round would start from the success of the first.
        m_sent.clear();
        m_z->m_devices[0].m_Online = 0;
        // The first attempt is always met with silence. The second is answered with code 0x4B when
        // echo is false and with its own code, 0x4D, when it is true.
        m_respond = [echo](const Bytes &req) {
            if (req[1] == 0x4B)
                return std::vector<Bytes>{};
            return std::vector<Bytes>{V3Ack(echo ? req[1] : 0x4B)};
        };
        StartLog();
        CaptureStdout();
        int r = m_z->ReRegisterV3(0);
        std::string out = GetCapturedStdout();
        std::string log = LogText();
        // Two frames in both rounds: a rejected acknowledgement does not lead to a third attempt.
        EXPECT_EQ(m_sent, (std::vector<Bytes>{first, second}));
        EXPECT_TRUE(Printed(out, "#### ReRegisterV3 No Response ####\n"));
        if (echo) {
            // An answer that repeats 0x4D is treated as a bad one. The device stays offline and
            // the log calls it a CRC error, although the mismatch lies in the code.
            EXPECT_EQ(r, 0);
            EXPECT_EQ(m_z->m_devices[0].m_Online, 0);
            EXPECT_TRUE(Printed(log, "DataLogger ReRegisterV3() : CRC Error\n"));
        } else {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(m_z->m_devices[0].m_Online, 1);
            EXPECT_TRUE(Printed(out, "#### ReRegisterV3(1) OK! ####\n"));
            EXPECT_TRUE(Printed(log, "DataLogger ReRegisterV3() : addr 1 OK\n"));
        }
    }
}

// Adds a scripted far end for the slotted search: each offline query takes the next prepared
// answer, and allocation frames are acknowledged without using one up.
class Discovery : public Registration {
protected:
    // Offline queries (not the sync query) get the answers in turn.
    void AnswerQueries(std::vector<Bytes> answers)
    {
        // The list is held through a shared pointer because a lambda's captured copies are const
        // and std::function may copy the lambda. All copies then take answers from the same list.
        auto left = std::make_shared<std::vector<Bytes>>(answers);
        m_respond = [left](const Bytes &req) {
            if (req[1] == 0xFF)
                return std::vector<Bytes>{AllocAck()};
            // Byte 3 tells the two kinds of code 0x00 frame apart: 0x05 is the sync frame and 0x00
            // the offline query. Sync frames and queries after the last answer get silence.
            if (req[1] != 0x00 || req[3] != 0x00 || left->empty())
                return std::vector<Bytes>{};
            Bytes a = left->front();
            left->erase(left->begin());
            // An empty entry stands for a query that nobody answers, so silence can be placed
            // anywhere in the script.
            return a.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{a};
        };
    }
    // Byte 5 of a sync frame is the number of slots announced, so the result has one entry for
    // each sweep that was started.
    std::vector<int> SyncSlots()
    {
        std::vector<int> out;
        for (const Bytes &f : Sent(0x00))
            if (f[3] == 0x05)
                out.push_back(f[5]);
        return out;
    }
    size_t OfflineQueries()
    {
        // Each comparison adds 1 or 0, so n ends as the number of matching frames.
        size_t n = 0;
        for (const Bytes &f : Sent(0x00))
            n += f[3] == 0x00 && f[5] == 0x04;
        return n;
    }
};

TEST_F(Discovery, SilentSweepQueriesEverySlotOnce)
{
    AnswerQueries({});
    CaptureStdout();
    int r = m_z->StartRegisterProcess();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(r, 0);
    // One sync frame for 20 slots and no second sweep, since silence is not a collision. The 21
    // queries agree with the printed countdown from 19 to -1, which has 21 values.
    EXPECT_EQ(SyncSlots(), (std::vector<int>{20}));
    EXPECT_EQ(OfflineQueries(), 21u);
    EXPECT_EQ(Sent(0xFE).size(), 3u);  // the drain of an empty table
    EXPECT_TRUE(Printed(out, "#### MyOffLineQuery(1) No response! ####\n"));
    EXPECT_TRUE(Printed(out, "================ MOD=19 ================\n"));
    EXPECT_TRUE(Printed(out, "================ MOD=-1 ================\n"));
    EXPECT_FALSE(Printed(out, "MOD=-2"));
}

TEST_F(Discovery, HungUpLineIsNeitherAnswerNorCollision)
{
    // The adapter is gone: the port is a line without far end (reads give
    // end of file, writes fail).
    int ends[2];
    // With the writer closed, reads from ends[0] return 0 at once, and writes to it fail because
    // it is the reading end.
    ASSERT_EQ(pipe(ends), 0);
    close(ends[1]);
    int port = m_z->m_fd;
    m_z->m_fd = ends[0];
    FillTable(2);
    CaptureStdout();
    int r = m_z->StartRegisterProcess();
    std::string out = GetCapturedStdout();
    // The real port is put back before the checks, so the fixture is whole again whatever they
    // find.
    m_z->m_fd = port;
    close(ends[0]);
    EXPECT_EQ(r, 0);
    // A read of 0 bytes must not be taken for a garbled answer. That would count as a collision
    // and start a doubled sweep of 40 slots, which would show as MOD=39.
    EXPECT_FALSE(Printed(out, "Conflict!"));
    size_t silent = 0;
    // Counts the message by searching again one character past each hit. The number in it is 3
    // because two records are in use; with an empty table it is 1.
    for (size_t at = out.find("#### MyOffLineQuery(3) No response! ####"); at != std::string::npos;
         at = out.find("#### MyOffLineQuery(3) No response! ####", at + 1))
        ++silent;
    EXPECT_EQ(silent, 21u);  // one sweep of 20 slots, each once
    EXPECT_TRUE(Printed(out, "================ MOD=-1 ================\n"));
    EXPECT_FALSE(Printed(out, "MOD=39"));
    EXPECT_FALSE(Printed(out, "MyOffLineQuery return"));
}

TEST_F(Discovery, CorruptAnswersEndTheSlotAndDoubleTheNextSweep)
{
    // One record free: the registration fills the table and ends the sweep.
    FillTable(DEVICE_COUNT - 1);
    Bytes bad = Corrupt(Announcement(Serial(0x20)));
    // The first three answers use up slot 20, which is given up after three corrupt ones. The
    // fourth query belongs to the next slot and gets the good announcement.
    AnswerQueries({bad, bad, bad, Announcement(Serial(0x20))});
    StartLog();
    CaptureStdout();
    int r = m_z->StartRegisterProcess();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(r, 1);
    // The collision makes the next sync frame announce 40 slots instead of 20. The table is full
    // by then, so no query follows it, and the four queries all belong to the first sweep.
    EXPECT_EQ(SyncSlots(), (std::vector<int>{20, 40}));
    EXPECT_EQ(OfflineQueries(), 4u);
    ExpectRegistered(DEVICE_COUNT - 1, Serial(0x20));
    EXPECT_EQ(Allocated(), (std::vector<int>{253}));
    // The fourth answer came in the next slot.
    size_t given_up = out.find("#### 3 corrupt answers, next slot ####");
    size_t next = out.find("================ MOD=19 ================");
    size_t alloc = out.find("#### AllocateProcess success = 1 ####");
    // The positions in the text show the order of events: slot 20 given up, then the next slot
    // begun, then the device registered.
    ASSERT_NE(given_up, std::string::npos);
    EXPECT_LT(given_up, next);
    EXPECT_LT(next, alloc);
    EXPECT_TRUE(Printed(out, "================ MOD=18 ================\n"));
    // Each answer is dumped, 16 bytes to a row.
    std::string dump = "========================================= Debug date value =========================================\n\n 0x0000 ~ 0x000F : ";
    // The answer is 13 bytes long and fits in one row, so the label covers 16 places but just 13
    // cells follow. A cell such as "0x20 " takes five characters and the terminating zero.
    for (uint8 x : bad) {
        char cell[8];
        snprintf(cell, sizeof cell, "0x%02X ", x);
        dump += cell;
    }
    dump += "\n====================================================================================================\n";
    EXPECT_TRUE(Printed(out, "#### MyOffLineQuery return 13 ####\n" + dump));
    EXPECT_TRUE(Printed(LogText(), "StartRegisterProcess() : 3 corrupt answers in slot 20, next slot\n"));
}

class Passes : public Registration {
protected:
    // A generation-3 coordinator whose list is a and b; its pages are
    // answered while *pages is true (always without it).
    void ServeTwo(const Bytes &a, const Bytes &b, const bool *pages = nullptr)
    {
        // The checksum is the plain sum of all serial bytes: 0x20 to 0x27 alone add up to 284, or
        // 0x011C. It is sent with the high byte first, after the count of 2.
        int sum = 0;
        for (uint8 x : Concat(a, b))
            sum += x;
        m_z->m_plcver = 3;
        // The serials and the sum are copied into the responder, but pages is copied as a pointer.
        // A test can therefore change the flag between passes, and the flag must live as long as
        // the responder is in use.
        m_respond = [=](const Bytes &req) {
            if (req[1] == 0x30)
                return std::vector<Bytes>{WithCRC({0x01, 0x30, 0x0F, 0, 0, 0, 0, 0, 0, 0x00, 0x02,
                                                   (uint8)(sum >> 8), (uint8)sum})};
            if (req[1] == 0x31 && (pages == nullptr || *pages)) {
                // Byte 2 is the length of the whole frame: 9 bytes of header, 16 of serials and 2
                // of CRC make 27.
                Bytes page = Concat(Concat({0x01, 0x31, 27, 0, 0, 0, 0, 0, 0}, a), b);
                return std::vector<Bytes>{WithCRC(page)};
            }
            return std::vector<Bytes>{};
        };
    }
};

TEST_F(Passes, GenerationThreeReloadsAChangedList)
{
    Bytes a = Serial(0x20), b = Serial(0x40);
    // The file names just the second serial, with type 0x0C, and its checksum does not match the
    // coordinator's sum, so the list has to be fetched again.
    Write("/usr/home/White-List_V3.txt",
          "count=2\nchecksum=0x0000\nmaxid=0\n" + Text(b) + " 0000000C 0000000100\n");
    ServeTwo(a, b);
    CaptureStdout();
    int r = m_z->DoAllRegister(0);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(r, 2);
    EXPECT_EQ(m_z->m_snCount, 2);
    // The first serial is new and starts with type 0. The second has moved to index 1 and still
    // gets the 12 from the file, because records are matched by serial and not by position.
    EXPECT_EQ(std::string(m_z->m_devices[0].m_Sn), Text(a));
    EXPECT_EQ(m_z->m_devices[0].m_Device, 0);
    EXPECT_EQ(m_z->m_devices[1].m_Device, 12);  // from the file
    EXPECT_TRUE(Printed(out, "===== AllRegister part end =====\n"));

    // A coordinator that went silent ends the pass as time's up does.
    m_respond = nullptr;
    // Without a responder the requests are taken off the line and never answered. The pass returns
    // -1, and the two records already held must stay.
    CaptureStdout();
    EXPECT_EQ(m_z->DoAllRegister(0), -1);
    GetCapturedStdout();
    EXPECT_EQ(m_z->m_snCount, 2);
}

TEST_F(Passes, GenerationThreeDownloadsAgainAfterAFailedDownload)
{
    Bytes a = Serial(0x20), b = Serial(0x40);
    bool pages = false;
    ServeTwo(a, b, &pages);
    // Runs one full pass and keeps its text in m_out, so the three passes of this test are made in
    // exactly the same way.
    auto pass = [&]() {
        CaptureStdout();
        int r = m_z->DoAllRegister(0);
        m_out = GetCapturedStdout();
        return r;
    };
    // The count is answered but the pages are not, so the pass returns 2 while the table stays
    // empty. The return value is therefore not the number of records held.
    EXPECT_EQ(pass(), 2);
    EXPECT_EQ(m_z->m_snCount, 0);   // every page lost
    pages = true;
    // The count is the same as before; the list is still fetched.
    EXPECT_EQ(pass(), 0);
    // The pass itself returned 0, as the coordinator's count had not changed, yet both records are
    // now there. The failed download must not be remembered as a list already held.
    EXPECT_EQ(m_z->m_snCount, 2);
    EXPECT_EQ(std::string(m_z->m_devices[1].m_Sn), Text(b));
    EXPECT_TRUE(Printed(m_out, "#### GetWhiteListSN OK ####"));
    m_sent.clear();
    // Once it is held, the same count asks for nothing more.
    pass();
    EXPECT_TRUE(Sent(0x31).empty());
}

TEST_F(Passes, ReRegisterPassTakesOfflineDevicesOnly)
{
    FillTable(3);
    m_z->m_plcver = 2;
    m_z->m_cfg.m_delay_time_2 = 200000;
    // Records 0 and 1 are offline and of different types, while record 2 is online and has to be
    // passed over.
    m_z->m_devices[0].m_Device = 1;   // micro-inverter, offline
    m_z->m_devices[1].m_Device = 12;  // hybrid inverter, offline
    m_z->m_devices[2].m_Online = 1;
    m_respond = [](const Bytes &req) {
        if (req[1] == 0xFF)
            return std::vector<Bytes>{AllocAck()};
        if (req[1] == 0x03) {  // the identification block
            // The answer has three bytes of header and 0x14, that is 20, bytes of data, so it is
            // filled up to 23 before the CRC is added.
            Bytes b = {req[0], 0x03, 0x14};
            b.resize(23, 0x01);
            return std::vector<Bytes>{WithCRC(b)};
        }
        if (req[1] == 0x10)
            return std::vector<Bytes>{WriteAck(req)};
        return std::vector<Bytes>{};
    };
    CaptureStdout();
    int r = m_z->DoReRegister(0);
    GetCapturedStdout();
    EXPECT_EQ(r, 2);
    // Addresses 1 and 2 belong to the offline records. Address 3, the online device, gets no
    // frame.
    EXPECT_EQ(Allocated(), (std::vector<int>{1, 2}));
    std::vector<Bytes> reads = Sent(0x03);
    // Without this check the loop would pass on an empty list and prove nothing.
    ASSERT_FALSE(reads.empty());
    for (const Bytes &f : reads)
        EXPECT_EQ(f[0], 1);  // the micro-inverter's identification, not the hybrid's
    // The hybrid inverter's clock is set instead, once.
    std::vector<Bytes> writes = Sent(0x10);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0][0], 2);
    // The register number is in bytes 2 and 3, high byte first, so 0x00 and 0x40 give 0x0040.
    EXPECT_EQ((writes[0][2] << 8) | writes[0][3], 0x0040);
    EXPECT_EQ(m_z->m_devices[0].m_Online, 1);
    EXPECT_EQ(m_z->m_devices[1].m_Online, 1);
}

TEST_F(Passes, GenerationThreeReRegistersThroughTheCoordinator)
{
    FillTable(3);
    m_z->m_plcver = 3;
    // Both offline records are registered again, but a version other than 0 means this one needs
    // no second reading of its identification.
    m_z->m_devices[1].m_FWVer = 4;  // identification already read
    m_z->m_devices[2].m_Online = 1;
    AnswerCode(0x4B, V3Ack(0x4B));
    CaptureStdout();
    int r = m_z->DoReRegister(0);
    GetCapturedStdout();
    EXPECT_EQ(r, 2);
    std::vector<Bytes> acks = Sent(0x4B);
    ASSERT_EQ(acks.size(), 2u);
    // FillTable gives records 0 and 1 serials ending in 00 and 01, so byte 7 shows which device
    // each frame is for, and that they go out in table order.
    EXPECT_EQ(acks[0][7], 0x00);  // the last serial byte of record 0
    EXPECT_EQ(acks[1][7], 0x01);
    EXPECT_TRUE(Sent(0xFF).empty());  // no bus address in this generation
    // Only the record without its identification block is read.
    std::vector<Bytes> reads = Sent(0x33);
    // There must be at least one read, or the loop would check nothing. Each one has to be for
    // record 0, whose version is still 0.
    ASSERT_FALSE(reads.empty());
    for (const Bytes &f : reads)
        EXPECT_EQ(f[7], 0x00);
}

}  // namespace
