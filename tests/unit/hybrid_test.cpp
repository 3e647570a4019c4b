// Hybrid inverter register blocks: request frames, decoding and dumps, the
// shared budget of the two real-time reads, bad answers, the staleness and
// re-registration rules, and the four block writes with their checksums.
#include "native_testutil.h"

#include <cstring>

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Fixture for one hybrid inverter in slot 0 at address 7. A test sets m_respond to decide what
// each request gets back, calls one CZ655 operation through Run, then checks the frames in m_sent,
// the printed text, the log and the decoded fields.
class HybridRead : public CoordinatorLine {
protected:
    void SetUp() override
    {
        CoordinatorLine::SetUp();
        m_z->m_cfg.m_delay_time_2 = 200000;
        AddRecord(0, "00000C0312345678");
        m_z->m_snCount = 1;
        m_z->m_devices[0].m_Addr = 7;
        m_z->m_devices[0].m_Device = 12;
        // A fresh contact time keeps the identification read and the clock write below their
        // 240-second limit. Without it they would start with a re-registration, and its 0xFE and
        // 0xFF requests would go out ahead of the expected frames.
        m_z->m_devices[0].m_ok_time = (int)ClockNow();
    }
    // Answers every read from m_blocks and acknowledges every write.
    void AnswerBlocks()
    {
        // The lambda holds the fixture and not a copy of the blocks, so a reply carries whatever
        // m_blocks contains when the request arrives.
        m_respond = [this](const Bytes &req) {
            if (req[1] == 0x10)
                return std::vector<Bytes>{WriteAck(req)};
            // Any other code, such as the 0xFE and 0xFF of a re-registration, meets silence, so a
            // test that needs a registration to succeed must install its own responder.
            if (req[1] != 0x03)
                return std::vector<Bytes>{};
            // Bytes 4 and 5 hold the register count, high byte first: 0x00 0x30 asks for 48
            // registers.
            std::vector<int> w = m_blocks.Read(StartRegister(req), (req[4] << 8) | req[5]);
            return std::vector<Bytes>{V2Answer(req[0], w)};
        };
    }
    // Calls the operation on device index 0 and returns its result, 1 for success and 0 for
    // failure. The capture is ended even when the caller passes no string, because googletest
    // allows only one stdout capture at a time.
    int Run(int (CZ655::*op)(int), std::string *out = nullptr)
    {
        CaptureStdout();
        int r = (m_z.get()->*op)(0);
        std::string text = GetCapturedStdout();
        if (out != nullptr)
            *out = text;
        return r;
    }
    // (start register, count) of every read sent.
    std::vector<std::pair<int, int>> Reads()
    {
        // Repeated attempts appear as repeated pairs in sending order, so comparing the whole list
        // also shows that nothing was retried.
        std::vector<std::pair<int, int>> out;
        for (const Bytes &r : Sent(0x03))
            out.push_back({StartRegister(r), (r[4] << 8) | r[5]});
        return out;
    }

    HybridBlocks m_blocks;
};

TEST_F(HybridRead, RequestFrames)
{
    typedef std::vector<std::pair<int, int>> Regs;
    struct Case {
        int (CZ655::*op)(int);
        const char *name;
        Regs reads;
    } cases[] = {
        {&CZ655::GetHybridIDData, "GetHybridIDData", {{0x0001, 14}}},
        {&CZ655::GetHybridRTCData, "GetHybridRTCData", {{0x0040, 6}}},
        {&CZ655::GetHybridRSInfo, "GetHybridRSInfo", {{0x0090, 15}}},
        {&CZ655::GetHybridRRSInfo, "GetHybridRRSInfo", {{0x00A0, 7}}},
        {&CZ655::GetHybridRTInfo, "GetHybridRTInfo", {{0x00B0, 48}, {0x00F0, 2}}},
        {&CZ655::GetHybridBMSInfo, "GetHybridBMSInfo", {{0x0200, 12}}},
    };
    AnswerBlocks();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Frames of the previous case must go, or Reads() would return them along with this one's.
        m_sent.clear();
        StartLog();
        std::string out;
        EXPECT_EQ(Run(c.op, &out), 1);
        EXPECT_EQ(Reads(), c.reads);
        for (const Bytes &r : Sent(0x03)) {
            // A read request is address, code, two bytes of start, two of count and two of CRC.
            // The CRC check below runs over all eight bytes, the CRC included.
            EXPECT_EQ(r.size(), 8u);
            EXPECT_EQ(r[0], 7);
            EXPECT_TRUE(CheckCRC(r.data(), 8));
        }
        EXPECT_TRUE(Printed(out, std::string("#### ") + c.name + " start ####\n"));
        EXPECT_TRUE(Printed(out, std::string("#### ") + c.name + " OK ####\n"));
        EXPECT_TRUE(Printed(LogText(), std::string("DataLogger ") + c.name + "() : OK\n"));
    }
}

// 0xFF38 is -200 W in the three signed fields and 65336 in every other.
TEST_F(HybridRead, SignedFieldsAndBytesOfARegister)
{
    // As a 16-bit word 0xFF38 is 65336, and 65336 - 65536 = -200. Filling the whole block with one
    // value makes a wrong sign treatment show up at any position.
    m_blocks.rt.assign(48, 0xFF38);
    AnswerBlocks();
    ASSERT_EQ(Run(&CZ655::GetHybridRTInfo), 1);
    // The loop below reads the structure as an array of int, which only works while it holds
    // nothing but ints in register order. A field added or removed stops the build here before the
    // indices 12, 15 and 47 can point at the wrong fields.
    static_assert(sizeof(HybridRTInfo) == 50 * sizeof(int), "the real-time block holds 50 ints");
    const int *f = reinterpret_cast<const int *>(&m_z->m_hy_rt);
    // Stops at 48 because the last two ints belong to the second read, at 0x00F0, which does not
    // carry the fill value.
    for (int k = 0; k < 48; ++k) {
        bool is_signed = k == 12 || k == 15 || k == 47;  // Load Power, Grid Power, PBat
        EXPECT_EQ(f[k], is_signed ? -200 : 65336) << "field " << k;
    }
    // The loop proves positions only; these three checks tie the positions to the field names.
    EXPECT_EQ(m_z->m_hy_rt.Load_Power, -200);
    EXPECT_EQ(m_z->m_hy_rt.Grid_Power, -200);
    EXPECT_EQ(m_z->m_hy_rt.PBat, -200);

    ASSERT_EQ(Run(&CZ655::GetHybridIDData), 1);
    // Fourteen registers fill fourteen fields, but not one to one: the second register is split
    // into HW_Ver (high byte) and Model (low byte), so 0x2103 gives 0x21 and 0x03, while one
    // register is dropped.
    const HybridIDData &id = m_z->m_hy_id;
    EXPECT_EQ(id.HW_Ver, 0x21);
    EXPECT_EQ(id.Model, 0x03);
    EXPECT_EQ(id.Inverter_Ver, 0x0110);
    EXPECT_EQ(id.Display_Ver, 0x0105);
    EXPECT_EQ(id.Flags1, 0x0007);  // register 0x000C is not kept
    EXPECT_EQ(id.Flags2, 0x0201);
    EXPECT_EQ(m_z->m_hy_flags.flags1.External_Sensor, 3);  // parsed after the read
    EXPECT_EQ(m_z->m_hy_flags.flags2.Dominion, 0);
    EXPECT_EQ(m_z->m_hy_flags.flags2.Self_Supply, 1);
}

TEST_F(HybridRead, DumpLines)
{
    // Each case feeds register words straight to a dump method, with no request sent. The words
    // pin the scaling: 30 prints as 3000 W, 460 as 46.0 V and 5124 as 51240 mV. In Degree Lead/Lag
    // the hundreds digit picks the direction and the rest is the angle, so 215 is 2 : Lag, 15 and
    // 7 is 0 : Disable, 07.
    struct Case {
        void (CZ655::*dump)(const uint8 *);
        std::vector<int> words;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    } cases[] = {
        {&CZ655::DumpHybridRRSInfo,
         {1, 30, 28, 15, 215, 9, 40},
         {"Charge                     = 1 ==> Discharge\n",
          "Charge Power               = 3000 W\n",
          "Ramp Rate Percentage       = 15 %\n",
          "Degree Lead/Lag            = 215 ==> 2 : Lag, 15\n",
          "Volt/VAr Q(V)              = 9 ==> Other\n",
          "AC Coupling Power          = 40 *100W\n"},
         {}},
        {&CZ655::DumpHybridRRSInfo,
         {0, 0, 0, 0, 7, 3, 0},
         {"Degree Lead/Lag            = 7 ==> 0 : Disable, 07\n",
          "Volt/VAr Q(V)              = 3 ==> Least aggressive\n"},
         {}},
        {&CZ655::DumpHybridRSInfo,
         {9, 22, 30, 6, 15, 2, 4, 50, 460, 548, 20, 35, 602, 615, 46},
         {"Multi Module Setting       = 2 ==> Three phase\n",
          "Battery Type               = 4 ==> Panasonic\n",
          "Battery Current            = 50 A\n",
          "Battery Shutdown Voltage   = 46.0 V\n",
          "Battery Reserve Percentage = 20%\n",
          "Peak Shaving Power         = 3500 W\n",
          "Start Frequency            = 602.0 Hz\n",
          "Feed-in Power              = 4600 W\n"},
         {"Mode                       = 9 ==>"}},  // no name for mode 9
        {&CZ655::DumpHybridIDData,
         {4, 0x2107, 1, 2, 2023, 4, 21, 0x000A, 1, 2, 3, 0, 1, 2},
         {"Grid_Voltage               = 4 ==> full range\n",
          "HW_Ver                     = 0x21\n",
          "Model                      = 7 ==> Hybrid-10K\n",
          "Month                      = 04\n",
          "Inverter_Ver               = 0x000A ==> Hybrid\n"},
         {}},
        {&CZ655::DumpHybridIDData,
         {5, 0x0008, 1, 2, 2023, 4, 21, 0x0009, 1, 2, 3, 0, 1, 2},
         {"Grid_Voltage               = 5\n", "Model                      = 8 ==> Other\n",
          "Inverter_Ver               = 0x0009 ==> MI\n"},
         {}},
        {&CZ655::DumpHybridRTCData,
         {7, 5, 23, 31, 12, 2024},
         {"Hour                       = 23\n", "rtc time : 2024/12/31 23:05:07\n"},
         {}},
        {&CZ655::DumpHybridBMSInfo,
         {5124, 1530, 86, 31, 212, 0x1F, 0x0102, 16, 5, 3342, 3311, 9600},
         {"#### Dump Hybrid BMS Info ####\n", "Voltage           = 51240 mV\n",
          "Status            = 1f\n", "Error             = 0x0102\n",
          "BMS BaudRate      = 9600 bps\n", "##############################\n"},
         {}},
    };
    for (const Case &c : cases) {
        // The dumps take bytes as they come in an answer, high byte first: 2023 becomes 0x07 0xE7.
        Bytes data;
        for (int w : c.words) {
            data.push_back((uint8)(w >> 8));
            data.push_back((uint8)w);
        }
        // One capture per case, so a line printed by an earlier dump cannot satisfy this one.
        CaptureStdout();
        (m_z.get()->*c.dump)(data.data());
        std::string out = GetCapturedStdout();
        for (const std::string &line : c.lines)
            EXPECT_TRUE(Printed(out, line));
        for (const std::string &line : c.absent)
            EXPECT_FALSE(Printed(out, line));
    }

    // Energies follow their two words.
    std::vector<int> rt(48, 0);
    // The first word counts hundreds of kWh and the second hundredths: 12 * 100 + 3456 / 100 =
    // 1234.56.
    rt[23] = 12;
    rt[24] = 3456;
    Bytes data;
    for (int w : rt) {
        data.push_back((uint8)(w >> 8));
        data.push_back((uint8)w);
    }
    CaptureStdout();
    m_z->DumpHybridRTInfo(data.data());
    EXPECT_TRUE(Printed(GetCapturedStdout(), "PV Total EnergyL           = 3456\n"
                                             "PV Total Energy            = 1234.56 kWHr\n"));
}

// The two real-time reads share three attempts: those the first read
// failed are gone for the second.
TEST_F(HybridRead, RealTimeReadsShareOneBudget)
{
    // Only failures use up the budget. After no failure the second read still has three attempts,
    // after two it has one, and after three it is not sent at all. The last case fails once, then
    // both reads succeed and the result is 1.
    struct Case {
        int first_failures;
        size_t second_reads;
        int result;
    } cases[] = {{0, 3, 0}, {2, 1, 0}, {3, 0, 0}, {1, 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first_failures);
        m_sent.clear();
        // Captured by reference so that it counts down across the requests of one run. The
        // responder must therefore not be called once this iteration has ended.
        int failures = c.first_failures;
        bool second_answers = c.result == 1;
        HybridBlocks blocks;
        m_respond = [&failures, second_answers, blocks](const Bytes &req) {
            int start = StartRegister(req);
            // The start register is tested first, so requests for the second block leave the
            // counter alone. With failures at 1, the first request sees 1 and stays unanswered,
            // and the next sees 0 and is answered.
            if (start == 0x00B0 && failures-- > 0)
                return std::vector<Bytes>{};
            if (start == 0x00F0 && !second_answers)
                return std::vector<Bytes>{};
            return std::vector<Bytes>{V2Answer(req[0], blocks.Read(start, (req[4] << 8) | req[5]))};
        };
        std::string out;
        EXPECT_EQ(Run(&CZ655::GetHybridRTInfo, &out), c.result);
        // Counts requests for the second block whether or not they were answered.
        size_t seconds = 0;
        for (const auto &r : Reads())
            seconds += r.first == 0x00F0;
        EXPECT_EQ(seconds, c.second_reads);
        // With three failures in the first read the second is never tried, so its No Response line
        // is not looked for.
        if (c.second_reads > 0 && c.result == 0) {
            EXPECT_TRUE(Printed(out, "#### GetHybridRTInfo2 No Response ####\n"));
        }
        if (c.result == 1) {
            EXPECT_TRUE(Printed(out, "#### GetHybridRTInfo2 OK ####\n"));
        }
    }
}

TEST_F(HybridRead, BadAnswersLeaveTheBlockAlone)
{
    HybridBlocks blocks;
    Bytes short_answer = V2Answer(7, std::vector<int>(blocks.rs.begin(), blocks.rs.end() - 1));
    // Bytes after a short frame bring the answer up to the length waited
    // for: the frame is found, and its data would run past its end.
    Bytes short_then_more = short_answer;
    // The missing register is two bytes, so three extra bytes take the answer past the full
    // length.
    short_then_more.insert(short_then_more.end(), {0x12, 0x34, 0x00});
    // The data is a complete block; only the address differs from the 7 that was asked.
    Bytes other_address = V2Answer(8, blocks.rs);
    // In Modbus an exception answer repeats the code with its high bit set, 0x03 | 0x80 = 0x83,
    // followed by one reason byte.
    Bytes exception = WithCRC({7, 0x83, 0x02});
    struct Case {
        const char *name;
        Bytes reply;
        // Whatever arrives but does not fit is reported as CRC Error, even when its checksum is
        // right. Only silence gives No Response.
        const char *outcome;
    } cases[] = {
        {"one register short", short_answer, "CRC Error"},
        {"one register short, bytes after it", short_then_more, "CRC Error"},
        {"another address", other_address, "CRC Error"},
        {"exception", exception, "CRC Error"},
        {"silent", {}, "No Response"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_sent.clear();
        // Zeroed for every case, so the checks for zero at the end do not depend on what an
        // earlier test or case stored.
        memset(&m_z->m_hy_rs, 0, sizeof m_z->m_hy_rs);
        Bytes reply = c.reply;
        m_respond = [reply](const Bytes &req) {
            return req[1] == 0x03 && !reply.empty() ? std::vector<Bytes>{reply}
                                                    : std::vector<Bytes>{};
        };
        StartLog();
        std::string out;
        EXPECT_EQ(Run(&CZ655::GetHybridRSInfo, &out), 0);
        EXPECT_EQ(Sent(0x03).size(), 3u);
        EXPECT_TRUE(Sent(0xFE).empty());  // no re-registration for this block
        EXPECT_TRUE(Printed(out, std::string("#### GetHybridRSInfo ") + c.outcome + " ####\n"));
        EXPECT_TRUE(Printed(LogText(), std::string("DataLogger GetHybridRSInfo() : ") + c.outcome));
        EXPECT_EQ(m_z->m_hy_rs.Mode, 0);
        EXPECT_EQ(m_z->m_hy_rs.StarHour, 0);
    }
}

// Only the identification read and the clock write look at the 240-second
// limit, and only they re-register a device that did not answer.
TEST_F(HybridRead, StalenessAndReRegistration)
{
    // The limit is inclusive: at 239 seconds the operation goes straight out, at 240 it registers
    // first. A registration is one 0xFE and then 0xFF, sent up to three times. If no 0xFF is
    // acknowledged, the read or write itself is never sent and the result is 0.
    struct Case {
        int (CZ655::*op)(int);
        int age;
        bool answers;  // reads and writes answered
        bool alloc_ok;
        std::vector<uint8> codes;  // byte 1 of every request, in order
        int result;
    } cases[] = {
        {&CZ655::GetHybridIDData, 239, true, true, {0x03}, 1},
        {&CZ655::GetHybridIDData, 240, true, true, {0xFE, 0xFF, 0x03}, 1},
        {&CZ655::GetHybridIDData, 240, true, false, {0xFE, 0xFF, 0xFF, 0xFF}, 0},
        {&CZ655::GetHybridRSInfo, 100000, true, true, {0x03}, 1},
        {&CZ655::SetHybridRTCData, 239, true, true, {0x10}, 1},
        {&CZ655::SetHybridRTCData, 240, true, false, {0xFE, 0xFF, 0xFF, 0xFF}, 0},
        // Silence: a re-registration after every attempt.
        {&CZ655::GetHybridIDData, 0, false, true,
         {0x03, 0xFE, 0xFF, 0x03, 0xFE, 0xFF, 0x03, 0xFE, 0xFF}, 0},
        {&CZ655::GetHybridRTCData, 0, false, true, {0x03, 0x03, 0x03}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.age) + (c.answers ? " answered" : " silent"));
        m_sent.clear();
        m_z->m_devices[0].m_ok_time = (int)ClockNow() - c.age;
        HybridBlocks blocks;
        bool answers = c.answers, alloc_ok = c.alloc_ok;
        // 0xFE gets no answer in any case, not even where registration succeeds: the sequence goes
        // on to 0xFF without waiting for a confirmation of the removal.
        m_respond = [answers, alloc_ok, blocks](const Bytes &req) {
            if (req[1] == 0xFF && alloc_ok)
                return std::vector<Bytes>{AllocAck()};
            if (req[1] == 0x10 && answers)
                return std::vector<Bytes>{WriteAck(req)};
            if (req[1] == 0x03 && answers)
                return std::vector<Bytes>{
                    V2Answer(req[0], blocks.Read(StartRegister(req), (req[4] << 8) | req[5]))};
            return std::vector<Bytes>{};
        };
        StartLog();
        std::string out;
        EXPECT_EQ(Run(c.op, &out), c.result);
        std::vector<uint8> codes;
        for (const Bytes &r : m_sent)
            codes.push_back(r[1]);
        EXPECT_EQ(codes, c.codes);
        // The upper bound leaves out the case aged 100000 seconds, whose operation does not look
        // at the limit and so prints nothing about it.
        EXPECT_EQ(Printed(out, "Last m_ok_time more then 240 sec.\n"), c.age >= 240 && c.age < 1000);
        if (!c.answers && c.op == &CZ655::GetHybridIDData) {
            EXPECT_TRUE(Printed(LogText(), "DataLogger GetHybridIDData() : run reregister()\n"));
        }
    }
}

// The four block writes byte for byte: low-byte fields cut to their low
// byte, the checksum over exactly the registers of the block rule.
TEST_F(HybridRead, BlockWriteFrames)
{
    HybridIDData &id = m_z->m_hy_id;
    // Several values carry a high byte that must not reach the wire. 0x1201 goes out as 0x01, and
    // 0x3421 and 0x5603 are cut to 0x21 and 0x03 and packed into the single register 0x2103.
    id = {0x1201, 0x3421, 0x5603, 0x1234, 0x5678, 2023, 0x0104, 0x0215, 0x0110, 0x0203, 7,
          0x0105, 0x0007, 0x0201};
    HybridRSInfo &rs = m_z->m_hy_rs;
    rs = {0x105, 0x116, 0x11E, 6, 15, 2, 3, 0x132, 460, 548, 0x114, 35, 602, 615, 46};
    HybridRRSInfo &rrs = m_z->m_hy_rrs;
    rrs = {0x101, 30, 28, 0x10F, 215, 2, 40};
    // Builds the expected frame without using the write methods. The block checksum covers only
    // the first `covered` registers and travels as one more register behind the data, so the count
    // is regs.size() + 1: 14 identification registers give a count of 15 and 30 data bytes. The
    // CRC of the whole frame comes on top.
    auto frame = [](int start, std::vector<int> regs, int covered) {
        Bytes data;
        for (int r : regs) {
            data.push_back((uint8)(r >> 8));
            data.push_back((uint8)r);
        }
        int sum = CalculateCRC(data.data(), 2 * covered);
        data.push_back((uint8)(sum >> 8));
        data.push_back((uint8)sum);
        Bytes f = {7, 0x10, (uint8)(start >> 8), (uint8)start, 0, (uint8)(regs.size() + 1),
                   (uint8)(2 * regs.size() + 2)};
        f.insert(f.end(), data.begin(), data.end());
        return WithCRC(f);
    };
    struct Case {
        int (CZ655::*op)(int);
        Bytes want;
        // Stated as a plain number, so a mistake in frame() cannot hide: 7 header bytes, 30 data
        // bytes and 2 CRC bytes make 39, and 16 registers make 41.
        size_t len;
    } cases[] = {
        {&CZ655::SetHybridIDData,
         frame(0x0001,
               {0x01, 0x2103, 0x1234, 0x5678, 2023, 0x04, 0x15, 0x0110, 0x0203, 7, 0x0105, 0,
                0x0007, 0x0201},
               10),
         39},
        {&CZ655::SetHybridRSInfo,
         frame(0x0090, {0x05, 0x16, 0x1E, 6, 15, 2, 3, 0x32, 460, 548, 0x14, 35, 602, 615, 46},
               15),
         41},
        {&CZ655::SetHybridRRSInfo,
         frame(0x00A0, {0x01, 30, 28, 0x0F, 215, 2, 40, 0, 0, 0, 0, 0, 0, 0, 0}, 5), 41},
    };
    AnswerBlocks();
    for (const Case &c : cases) {
        m_sent.clear();
        std::string out;
        EXPECT_EQ(Run(c.op, &out), 1);
        std::vector<Bytes> sent = Sent(0x10);
        // Must stop the test on failure, since the next lines index the first frame. One frame
        // also means that the first acknowledgement was accepted.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].size(), c.len);
        EXPECT_EQ(sent[0], c.want);
    }

    // The clock: the gateway's local time when the write was made.
    time_t before = ClockNow();
    m_sent.clear();
    ASSERT_EQ(Run(&CZ655::SetHybridRTCData), 1);
    time_t after = ClockNow();
    std::vector<Bytes> sent = Sent(0x10);
    ASSERT_EQ(sent.size(), 1u);
    bool matched = false;
    // The clock may tick between the two readings, so every second from before to after is tried
    // and one match is enough.
    for (time_t t = before; t <= after; ++t) {
        struct tm lt;
        localtime_r(&t, &lt);
        // struct tm counts months from 0 and years from 1900, while the registers hold calendar
        // values: December 2024 is 11 and 124 here and is sent as 12 and 2024. The checksum covers
        // the six clock registers and not the nine zeros behind them.
        matched |= sent[0] == frame(0x0040,
                                    {lt.tm_sec, lt.tm_min, lt.tm_hour, lt.tm_mday, lt.tm_mon + 1,
                                     lt.tm_year + 1900, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                    6);
    }
    EXPECT_TRUE(matched);
    // The write also leaves the time it sent in the decoded block, so a later look at m_hy_rtc
    // shows the new year without another read.
    EXPECT_EQ(m_z->m_hy_rtc.Year, m_z->m_now.tm_year + 1900);
}

// An acknowledgement must echo what was written; anything else is retried
// after a pause, three attempts in all.
TEST_F(HybridRead, WriteAcknowledgement)
{
    struct Case {
        const char *name;
        int (CZ655::*op)(int);
        int reply;  // 0 echo, 1 wrong register count, 2 exception, 3 silence
        const char *outcome;
        // Expected number of 0xFE requests. Only the clock write registers again after a failure,
        // once for each of its three attempts; the other writes just try again.
        size_t removals;
    } cases[] = {
        {"echo", &CZ655::SetHybridRRSInfo, 0, "OK", 0},
        {"wrong count", &CZ655::SetHybridRRSInfo, 1, "CRC Error", 0},
        {"refused", &CZ655::SetHybridIDData, 2, "No Response", 0},
        {"clock refused", &CZ655::SetHybridRTCData, 2, "No Response", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_sent.clear();
        // Five seconds is far below the limit, so no registration comes before the write, yet old
        // enough to show at the end whether the contact time was renewed.
        m_z->m_devices[0].m_ok_time = (int)ClockNow() - 5;
        int reply = c.reply;
        m_respond = [reply](const Bytes &req) {
            if (req[1] == 0xFF)
                return std::vector<Bytes>{AllocAck()};
            if (req[1] != 0x10)
                return std::vector<Bytes>{};
            Bytes ack = WriteAck(req);
            if (reply == 1) {
                // Keeps address, code, start and count and leaves out the old CRC. The count drops
                // by one, from 16 to 15 for this block, and a new CRC is added, so the count is
                // the only thing wrong with the answer.
                Bytes b(req.begin(), req.begin() + 6);
                b[5] -= 1;
                ack = WithCRC(b);
            } else if (reply == 2) {
                // 0x10 | 0x80 = 0x90, a refusal of 5 bytes where an acknowledgement has 8. For a
                // write this ends as No Response, unlike a refused read, which is reported as CRC
                // Error.
                ack = WithCRC({req[0], 0x90, 0x03});
            }
            return std::vector<Bytes>{ack};
        };
        StartLog();
        std::string out;
        time_t start = ClockNow();
        int r = Run(c.op, &out);
        EXPECT_EQ(r, reply == 0 ? 1 : 0);
        EXPECT_EQ(Sent(0x10).size(), reply == 0 ? 1u : 3u);
        EXPECT_EQ(Sent(0xFE).size(), c.removals);
        std::string name = c.op == &CZ655::SetHybridRTCData   ? "SetHybridRTCData"
                           : c.op == &CZ655::SetHybridIDData ? "SetHybridIDData"
                                                             : "SetHybridRRSInfo";
        EXPECT_TRUE(Printed(out, "#### " + name + " " + c.outcome + " ####\n"));
        std::string log = LogText();
        EXPECT_TRUE(Printed(log, "DataLogger " + name + "() : " + c.outcome + "\n"));
        // The clock write prints no Start line, and the comparison requires its absence as well as
        // its presence for the others.
        EXPECT_EQ(Printed(out, "#### " + name + " Start ####\n"), c.op != &CZ655::SetHybridRTCData);
        if (reply != 0) {
            // Three attempts have two gaps between them, so at least two seconds must have passed.
            EXPECT_GE(ClockNow() - start, 2);  // a second's pause after each failure
            EXPECT_EQ(Printed(log, "DataLogger SetHybridRTCData() : run reregister()\n"),
                      c.removals > 0);
        } else {
            // An acknowledged write counts as contact with the device and restarts the 240-second
            // limit.
            EXPECT_GE(m_z->m_devices[0].m_ok_time, (int)start);
        }
    }
}

}  // namespace
