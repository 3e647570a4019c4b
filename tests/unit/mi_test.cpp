// Device identification and micro-inverter reads: request frames, the
// version-3 second attempt, decoding of the identification and power
// blocks, the staleness rule and the failure lines.
#include "native_testutil.h"

#include <cstring>

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class MiRead : public CoordinatorLine {
protected:
    void SetUp() override
    {
        CoordinatorLine::SetUp();
        m_z->m_cfg.m_delay_time_2 = 200000;
        AddRecord(0, "0123456789ABCDEF");
        m_z->m_snCount = 1;
        m_z->m_devices[0].m_Addr = 7;
        m_z->m_devices[0].m_ok_time = (int)ClockNow();
    }
    // Answers every read of the device (both generations) from its blocks.
    void AnswerReads(int device = 9)
    {
        m_respond = [device](const Bytes &req) {
            std::vector<int> words;
            switch (StartRegister(req)) {
            case 0x0008: words = {device}; break;
            case 0x0001: words = IdWords(device); break;
            case 0x0200: words = PowerWords(); break;
            }
            if (req[1] == 0x03)
                return std::vector<Bytes>{V2Answer(req[0], words)};
            if (req[1] == 0x33)
                return std::vector<Bytes>{V3Answer(words)};
            return std::vector<Bytes>{};
        };
    }
    int Run(int (CZ655::*op)(int), std::string *out = nullptr)
    {
        CaptureStdout();
        int r = (m_z.get()->*op)(0);
        std::string text = GetCapturedStdout();
        if (out != nullptr)
            *out = text;
        return r;
    }
};

}  // namespace

// A 0x03 request is address, code, start register and register count: 0x0200 and 0x0021 ask for 33
// registers. A 0x33 request carries characters 7 to 16 of the serial as five bytes, 67 89 AB CD
// EF. The first pair that cannot be read ends the conversion, so in 0123456789XBCDEF the pairs CD
// and EF are lost along with XB.
TEST_F(MiRead, RequestFrames)
{
    struct Case {
        int (CZ655::*op)(int);
        const char *sn;
        uint8 code;
        Bytes body;
    } cases[] = {
        {&CZ655::GetDevice, "0123456789ABCDEF", 0x03, {7, 0x03, 0x00, 0x08, 0x00, 0x01}},
        {&CZ655::GetMiIDInfo, "0123456789ABCDEF", 0x03, {7, 0x03, 0x00, 0x01, 0x00, 0x0A}},
        {&CZ655::GetMiPowerInfo, "0123456789ABCDEF", 0x03, {7, 0x03, 0x02, 0x00, 0x00, 0x21}},
        {&CZ655::GetMiIDInfoV3, "0123456789ABCDEF", 0x33,
         {0x01, 0x33, 0x0E, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x00, 0x01, 0x00, 0x0A}},
        {&CZ655::GetMiPowerInfoV3, "0123456789ABCDEF", 0x33,
         {0x01, 0x33, 0x0E, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x02, 0x00, 0x00, 0x21}},
        // Serial bytes that cannot be read stay 0.
        {&CZ655::GetMiPowerInfoV3, "0123456789", 0x33,
         {0x01, 0x33, 0x0E, 0x67, 0x89, 0, 0, 0, 0x02, 0x00, 0x00, 0x21}},
        {&CZ655::GetMiPowerInfoV3, "0123456789XBCDEF", 0x33,
         {0x01, 0x33, 0x0E, 0x67, 0x89, 0, 0, 0, 0x02, 0x00, 0x00, 0x21}},
        {&CZ655::GetMiIDInfoV3, "01234", 0x33,
         {0x01, 0x33, 0x0E, 0, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x0A}},
    };
    AnswerReads();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sn);
        m_sent.clear();
        AddRecord(0, c.sn);
        EXPECT_EQ(Run(c.op), 1);
        // Comparing with a list of one frame also shows that an answered request is not repeated.
        EXPECT_EQ(Sent(c.code), std::vector<Bytes>{WithCRC(c.body)});
    }
}

// The first request meets silence, and the second is the same frame with another code and
// therefore another CRC. Its answer still has to carry 0x33; one that echoes 0x36 is refused and
// the read returns 0.
TEST_F(MiRead, Version3SecondAttemptGoesOutAs0x36)
{
    struct Case {
        uint8 reply_code;  // code of the answer to the 0x36 request
        int result;
        const char *line;
    } cases[] = {
        {0x33, 1, "#### GetMiIDInfoV3 OK ####"},
        {0x36, 0, "#### GetMiIDInfoV3 CRC Error ####"},  // bytes came, not as 0x33
    };
    const Bytes body = {0x01, 0x33, 0x0E, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x00, 0x01, 0x00, 0x0A};
    Bytes second = body;
    second[1] = 0x36;
    for (const Case &c : cases) {
        m_sent.clear();
        // Cleared for each case, so a 1 at the end comes from this read and a failed read shows
        // that it leaves the 0 alone.
        m_z->m_devices[0].m_Online = 0;
        uint8 code = c.reply_code;
        m_respond = [code](const Bytes &req) {
            return req[1] == 0x36 ? std::vector<Bytes>{V3Answer(IdWords(9), code)}
                                  : std::vector<Bytes>{};
        };
        std::string out;
        EXPECT_EQ(Run(&CZ655::GetMiIDInfoV3, &out), c.result);
        EXPECT_EQ(Sent(0x33), std::vector<Bytes>{WithCRC(body)});
        EXPECT_EQ(Sent(0x36), std::vector<Bytes>{WithCRC(second)});
        // Expected in both cases, since the unanswered first attempt is reported even when the
        // second one succeeds.
        EXPECT_TRUE(Printed(out, "#### GetMiIDInfoV3 No Response ####"));
        EXPECT_TRUE(Printed(out, c.line));
        EXPECT_EQ(m_z->m_devices[0].m_Online, c.result);
    }
}

TEST_F(MiRead, DeviceCodeNineIsAnMiTenAHybrid)
{
    for (int device : {9, 10}) {
        SCOPED_TRACE(device);
        const char *kind = device == 9 ? "MI" : "Hybrid";
        AnswerReads(device);
        // -1 matches neither device code, so the check below passes because the read stored its
        // result. It is set again before GetMiIDInfo for the same reason.
        m_z->m_devices[0].m_Device = -1;
        StartLog();
        std::string out;
        ASSERT_EQ(Run(&CZ655::GetDevice, &out), 1);
        EXPECT_EQ(m_z->m_devices[0].m_Device, device);
        char line[96];
        snprintf(line, sizeof line, "#### Address 7, Device 0x%04X ==> %s ####\n", device, kind);
        EXPECT_TRUE(Printed(out, line));
        snprintf(line, sizeof line, "DataLogger GetDevice() : Address 7, Device 0x%04X ==> %s\n",
                 device, kind);
        EXPECT_TRUE(Printed(LogText(), line));

        m_z->m_devices[0].m_Device = -1;
        ASSERT_EQ(Run(&CZ655::GetMiIDInfo, &out), 1);
        EXPECT_EQ(m_z->m_devices[0].m_Device, device);
        snprintf(line, sizeof line, "Device   = 0x%04X ==> %s\n", device, kind);
        EXPECT_TRUE(Printed(out, line));
    }
}

TEST_F(MiRead, IdentificationBlockDecoded)
{
    AnswerReads();
    for (int (CZ655::*op)(int) : {&CZ655::GetMiIDInfo, &CZ655::GetMiIDInfoV3}) {
        // Wiped before each read, or the second one could pass on what the first left behind.
        memset(&m_z->m_mi_id, 0, sizeof m_z->m_mi_id);
        m_z->m_devices[0].m_FWVer = 0;
        std::string out;
        ASSERT_EQ(Run(op, &out), 1);
        const MiIDInfo &id = m_z->m_mi_id;
        EXPECT_EQ(id.Customer, 3);
        EXPECT_EQ(id.Model, 1);
        EXPECT_EQ(id.SN_Hi, 0x1234);
        EXPECT_EQ(id.SN_Lo, 0xABCD);
        EXPECT_EQ(id.Years, 2023);
        EXPECT_EQ(id.Month, 7);
        EXPECT_EQ(id.Data, 9);
        EXPECT_EQ(id.Device, 9);
        EXPECT_EQ(id.FW_VER, 0x0102);
        EXPECT_EQ(m_z->m_devices[0].m_FWVer, 0x0102);
        // The firmware version is printed twice, in hexadecimal and as a decimal padded to four
        // digits: 0x0102 is 258, shown as 0258.
        EXPECT_TRUE(Printed(out, "#### Dump MI ID Info ####\nCustomer = 3\n"
                                 "Model    = 1 ==> MI-OnGrid MI-300\n"
                                 "SN Hi    = 0x1234\nSN Lo    = 0xABCD\nYears    = 2023\n"
                                 "Month    = 07\nData     = 09\nDevice   = 0x0009 ==> MI\n"
                                 "FW VER   = 0x0102 ==> 0258\n##########################\n"));
    }
    // A model code without a name prints none.
    std::vector<int> w = IdWords(9);
    // The model code is the second register of the block.
    w[1] = 6;
    Bytes data = V2Answer(7, w);
    CaptureStdout();
    // The dump takes the register data alone, so + 3 steps over the address, the code and the byte
    // count. The capture is opened here because this call does not go through Run.
    m_z->DumpMiIDInfo(0, data.data() + 3);
    EXPECT_TRUE(Printed(GetCapturedStdout(), "Model    = 6 ==> MI-OnGrid \n"));
}

// Word n of the block is register 0x0200 + n. Words 6, 9, 12, 18 and 22 fill no field, and the DC
// values of channel 2 stand apart at 30 to 32. Registers are unsigned: 0x8000 has to come out as
// 32768 and print as 3276.8, where a signed reading would give a negative temperature.
TEST_F(MiRead, PowerBlockDecoded)
{
    AnswerReads();
    for (int (CZ655::*op)(int) : {&CZ655::GetMiPowerInfo, &CZ655::GetMiPowerInfoV3}) {
        memset(&m_z->m_mi_power, 0, sizeof m_z->m_mi_power);
        std::string out;
        ASSERT_EQ(Run(op, &out), 1);
        const MiPowerInfo &p = m_z->m_mi_power;
        // Each field from its register; the skipped ones leave gaps.
        const struct {
            int MiPowerInfo::*field;
            int word;
        } fields[] = {
            {&MiPowerInfo::Temperature, 0},  {&MiPowerInfo::Date, 1},
            {&MiPowerInfo::Hour, 2},         {&MiPowerInfo::Minute, 3},
            {&MiPowerInfo::Ch1_EacH, 4},     {&MiPowerInfo::Ch1_EacL, 5},
            {&MiPowerInfo::Ch2_EacH, 7},     {&MiPowerInfo::Ch2_EacL, 8},
            {&MiPowerInfo::Total_EacH, 10},  {&MiPowerInfo::Total_EacL, 11},
            {&MiPowerInfo::Ch1_Pac, 13},     {&MiPowerInfo::Ch2_Pac, 14},
            {&MiPowerInfo::Ch1_Vpv, 15},     {&MiPowerInfo::Ch1_Ipv, 16},
            {&MiPowerInfo::Ch1_Ppv, 17},     {&MiPowerInfo::Vac, 19},
            {&MiPowerInfo::Total_Iac, 20},   {&MiPowerInfo::Total_Pac, 21},
            {&MiPowerInfo::Fac, 23},         {&MiPowerInfo::Error_Code1, 24},
            {&MiPowerInfo::Error_Code2, 25}, {&MiPowerInfo::Pre1_Code1, 26},
            {&MiPowerInfo::Pre1_Code2, 27},  {&MiPowerInfo::Pre2_Code1, 28},
            {&MiPowerInfo::Pre2_Code2, 29},  {&MiPowerInfo::Ch2_Vpv, 30},
            {&MiPowerInfo::Ch2_Ipv, 31},     {&MiPowerInfo::Ch2_Ppv, 32},
        };
        std::vector<int> sent = PowerWords();
        for (const auto &f : fields)
            EXPECT_EQ(p.*f.field, sent[f.word]) << "register " << f.word;
        // The high word counts hundreds of kWh and the low word hundredths: 12 x 100 + 3456 / 100
        // = 1234.56. The same rule gives 32772 x 100 + 32773 / 100 = 3277527.73 for channel 1,
        // which a float could not hold; it would round to 3277527.75.
        EXPECT_TRUE(Printed(out, "Total_EacH  = 12\nTotal_EacL  = 3456\n"
                                 "Total_Eac   = 1234.56 kWh\n"));
        EXPECT_TRUE(Printed(out, "Temperature = 3276.8\n"));        // 0x8000 / 10
        EXPECT_TRUE(Printed(out, "Total_Iac   = 32.788 A\n"));      // 0x8014 / 1000
        EXPECT_TRUE(Printed(out, "Error_Code1 = 0x8018\n"));
        EXPECT_TRUE(Printed(out, "Ch1_Eac     = 3277527.73 kWh\n"));  // 0x8004, 0x8005
    }
}

TEST_F(MiRead, StaleDeviceIsRegisteredAgainFirst)
{
    struct Case {
        bool v3;
        int age;  // seconds since m_ok_time; -1 for a record never answered
        bool reregister_answered;
        std::vector<uint8> codes;  // byte 1 of every request, in order
        int result;
    } cases[] = {
        {false, 1199, true, {0x03}, 1},
        {false, 1200, true, {0xFE, 0xFF, 0x03}, 1},
        {false, -1, true, {0xFE, 0xFF, 0x03}, 1},
        {true, 1199, true, {0x33}, 1},
        {true, 1200, true, {0x4B, 0x33}, 1},
        // Re-registration failed: the read is not sent.
        {true, -1, false, {0x4B, 0x4D}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.v3) + " " + std::to_string(c.age));
        m_sent.clear();
        DeviceRecord &d = m_z->m_devices[0];
        d.m_ok_time = c.age < 0 ? 0 : (int)ClockNow() - c.age;
        bool answered = c.reregister_answered;
        m_respond = [answered](const Bytes &req) {
            if (req[1] == 0xFF && answered)
                return std::vector<Bytes>{AllocAck()};
            if (req[1] == 0x4B && answered)
                return std::vector<Bytes>{V3Ack(0x4B)};
            if (req[1] == 0x03)
                return std::vector<Bytes>{V2Answer(req[0], {9})};
            if (req[1] == 0x33)
                return std::vector<Bytes>{V3Answer(PowerWords())};
            return std::vector<Bytes>{};
        };
        std::string out;
        EXPECT_EQ(Run(c.v3 ? &CZ655::GetMiPowerInfoV3 : &CZ655::GetDevice, &out), c.result);
        std::vector<uint8> codes;
        for (const Bytes &r : m_sent)
            codes.push_back(r[1]);
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(Printed(out, "Last m_ok_time more then 1200 sec.\n"), c.codes.size() > 1);
        if (c.result == 1) {
            EXPECT_GE(d.m_ok_time, (int)ClockNow() - 1);
        }
    }
}

// Each case makes three attempts. A bad answer still shows that the device is there, so it ends in
// CRC Error without re-registration; silence ends in No Response and three 0xFE requests.
TEST_F(MiRead, CrcErrorAndNoResponse)
{
    Bytes corrupt = V2Answer(7, PowerWords());
    // Byte 10 lies in the register data, behind the three header bytes, so the frame keeps its
    // address, code and length and fails on the checksum.
    corrupt[10] ^= 0x01;
    // Unlike the corrupt frame this one is consistent in itself, with 32 registers where 33 were
    // asked for, and it is still reported as a CRC Error.
    Bytes short_frame = V2Answer(7, std::vector<int>(32, 1));  // one register short
    struct Case {
        const char *name;
        Bytes reply;  // to each power read; empty: silent
        int budget_us;
        const char *outcome;
        size_t removals;  // re-registrations after the attempts
    } cases[] = {
        {"corrupt", corrupt, 200000, "CRC Error", 0},
        // The answer comes in the first pass, the second finds nothing more.
        {"corrupt, two passes", corrupt, 400000, "CRC Error", 0},
        {"short", short_frame, 200000, "CRC Error", 0},
        {"silent", {}, 200000, "No Response", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_sent.clear();
        m_z->m_cfg.m_delay_time_2 = c.budget_us;
        Bytes reply = c.reply;
        m_respond = [reply](const Bytes &req) {
            if (req[1] == 0xFF)
                return std::vector<Bytes>{AllocAck()};
            // An empty reply has to give an empty list, which is silence, and not a list holding
            // one empty frame.
            if (req[1] == 0x03 && !reply.empty())
                return std::vector<Bytes>{reply};
            return std::vector<Bytes>{};
        };
        int before = m_z->m_devices[0].m_ok_time;
        StartLog();
        std::string out;
        EXPECT_EQ(Run(&CZ655::GetMiPowerInfo, &out), 0);
        std::string log = LogText();
        std::string line = std::string("GetMiPowerInfo(0) ") + c.outcome +
                           " : Address = 7, SN = 0123456789ABCDEF";
        EXPECT_TRUE(Printed(out, "#### " + line + " ####\n"));
        EXPECT_TRUE(Printed(log, "DataLogger " + line + "\n"));
        EXPECT_EQ(Sent(0x03).size(), 3u);
        EXPECT_EQ(Sent(0xFE).size(), c.removals);
        EXPECT_EQ(Printed(log, "DataLogger GetMiPowerInfo() : run reregister()"), c.removals > 0);
        // The silent case is left out because its re-registration is answered and may touch the
        // record.
        if (c.removals == 0) {
            EXPECT_EQ(m_z->m_devices[0].m_ok_time, before);  // a failure leaves the record
        }
    }
}
