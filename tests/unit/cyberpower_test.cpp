// The CyberPower family: its three reads and their failures, the decoding
// of serial text, power values and event words, the flag table, its LOG
// and ERRLOG records and one whole poll into the slot files and lists.
#include "families/cyberpower.h"

#include "rtu_testutil.h"

#include <cstring>
#include <memory>

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Requests go to this address, answers must come from it, and the records show it as dev_id 7.
const uint8 SLAVE = 7;

// 14:00 on 5 March 2024, local time: a report time.
long CycleTime(int minute = 0)
{
    struct tm t = {};
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024.
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 14;
    t.tm_min = minute;
    // With -1, mktime works out daylight saving itself, so the hour stays 14 in whatever zone the
    // test runs.
    t.tm_isdst = -1;
    return (long)mktime(&t);
}

// Holds a simulated inverter as a register map. SetUp fills it with a plausible reading, the Set
// helpers change single parts of it, and Run or ReadAll let the CyberPower object fetch and decode
// it over the packet line. A test therefore changes registers first, reads next and checks the
// decoded fields or the records last.
class CyberPowerFamily : public PacketLine {
protected:
    void SetUp() override
    {
        PacketLine::SetUp();
        Dlsetting("option sample_time '5'\noption delay_time '0'");
        m_cp.reset(new CyberPower);
        m_cp->m_fd = m_near;
        m_cp->DEVID = SLAVE;
        // Kept different from DEVID so that a mix-up shows. In the poll tests 3 becomes the list
        // number 003 and the slaveId, while 7 becomes the dev_id.
        m_cp->Addr = 3;
        SetCycle(CycleTime());
        SetSerial("CP1P000000000007");
        // Distinct fillers make a decoder that picks a wrong register produce a number no test
        // expects. They must be written first, since the SetPower calls below overwrite part of
        // them.
        for (int k = 0; k < 52; ++k)
            m_regs[0x1038 + k] = 0x7E00 + k;  // registers that carry no value
        SetPower({0x0010, 0x0001, 0, 0}, 0);  // Today kWh 65552 Wh, low word first
        // The high word counts 65536 each: 0x0012 is 18, and 18 * 65536 + 0xD687 (54919) gives
        // 1234567.
        SetPower({0xD687, 0x0012}, 4);        // System Life kWh 1234567 Wh
        // Volts, current and watts of input 1, then of input 2, from register 0x1060 on. Volts are
        // in tenths and current in hundredths, so 3521 is 352.1 V and 812 is 8.12 A.
        SetPower({3521, 812, 2859, 3377, 790, 2668}, 0x28);
        // The AC values take offsets 0x30 to 0x33, the last of the 52 registers read, so a block
        // even one register shorter would lose the frequency.
        SetPower({2302, 1204, 2771, 6001}, 0x30);
        for (int k = 0; k < 8; ++k)
            m_regs[0x10C6 + k] = 0;
        // The responder gets a pointer to the map, so registers changed later in a test show up in
        // the next answer without setting it again.
        m_respond = MapResponder(SLAVE, 0x04, &m_regs);
    }
    void TearDown() override
    {
        CloseLog();
        m_cp.reset();
        PacketLine::TearDown();
    }
    void SetCycle(long when)
    {
        m_cp->m_cycle_time = (time_t)when;
        // m_tm points into the object's own m_now, and localtime_r reads m_cycle_time, so the time
        // has to be stored first.
        m_cp->m_tm = localtime_r(&m_cp->m_cycle_time, &m_cp->m_now);
    }
    void SetSerial(const std::string &text)
    {
        std::string b = text;
        // Shorter text is padded with zero bytes to the 16 that eight registers hold; longer text
        // would be cut.
        b.resize(16, '\0');
        // Two characters to a register, the first in the high byte: "CP" becomes 0x4350. The casts
        // keep a byte such as 0xC3 from turning negative and spoiling the high half.
        for (int k = 0; k < 8; ++k)
            m_regs[0x1008 + k] = ((uint8)b[2 * k] << 8) | (uint8)b[2 * k + 1];
    }
    // The offset counts registers from 0x1038, the start of the power block.
    void SetPower(const std::vector<int> &words, int offset)
    {
        for (size_t k = 0; k < words.size(); ++k)
            m_regs[0x1038 + offset + (int)k] = words[k];
    }
    // Event words count from 1: word 1 is register 0x10C6 and word 8 is 0x10CD.
    void SetEvent(int word, int value) { m_regs[0x10C6 + word - 1] = value; }
    int Run(int (CyberPower::*op)(), std::string *out = nullptr)
    {
        // Google Test allows one stdout capture at a time, so a caller must end its own capture
        // before using Run or ReadAll.
        CaptureStdout();
        int r = (m_cp.get()->*op)();
        std::string text = GetCapturedStdout();
        if (out != nullptr)
            *out = text;
        return r;
    }
    // The three reads as Get1PData makes them, with the failure count.
    void ReadAll()
    {
        // Starts from zero so that the count, 0 to 3, covers this round alone. The LOG record
        // depends on it: values appear at 0, and Status 1 at 3.
        m_cp->m_fail_count = 0;
        m_cp->m_fail_count += Run(&CyberPower::GetSN) ? 0 : 1;
        m_cp->m_fail_count += Run(&CyberPower::Get1PPowerInfo) ? 0 : 1;
        m_cp->m_fail_count += Run(&CyberPower::GetErrorCode) ? 0 : 1;
    }
    // The time is fixed at 14:00:00, so tests that use another minute build their own opening tag.
    std::string Start(const char *sn) const
    {
        return std::string("<record dev_id=\"7\" date=\"2024-03-05 14:00:00\" sn=\"") + sn + "\">";
    }

    std::unique_ptr<CyberPower> m_cp;
    RegisterMap m_regs;
};

}  // namespace

TEST_F(CyberPowerFamily, EachReadAsksForItsBlock)
{
    std::string out;
    EXPECT_EQ(Run(&CyberPower::GetSN, &out), 1);
    EXPECT_TRUE(Printed(out, "#### GetSN start ####\n"));
    EXPECT_TRUE(Printed(out, "#### GetSN OK ####\n"));
    EXPECT_EQ(Run(&CyberPower::Get1PPowerInfo, &out), 1);
    EXPECT_TRUE(Printed(out, "#### Get1PPowerInfo OK ####\n"));
    EXPECT_EQ(Run(&CyberPower::GetErrorCode, &out), 1);
    EXPECT_TRUE(Printed(out, "#### GetErrorCode OK ####\n"));
    // Whole requests are compared in order, so a wrong start or length fails, and so does a
    // needless repeat after a good answer.
    std::vector<Bytes> want = {ReadRequest(SLAVE, 0x04, 0x1008, 8),
                               ReadRequest(SLAVE, 0x04, 0x1038, 52),
                               ReadRequest(SLAVE, 0x04, 0x10C6, 8)};
    EXPECT_EQ(Sent(0x04), want);
}

TEST_F(CyberPowerFamily, PowerValuesWithTheirEnergiesLowWordFirst)
{
    // Replaces only the lifetime count. A signed 32-bit result would come out as -1, which the
    // printed 4294967.295 rules out.
    SetPower({0xFFFF, 0xFFFF}, 4);  // the largest 32-bit count
    std::string out;
    ASSERT_EQ(Run(&CyberPower::Get1PPowerInfo, &out), 1);
    const CyberPowerInfo &p = m_cp->m_power;
    EXPECT_EQ(p.Today_kWh, 65552u);
    EXPECT_EQ(p.System_Life_kWh, 4294967295u);
    EXPECT_EQ(p.Input1_Volt, 3521);
    EXPECT_EQ(p.Input1_Curr, 812);
    EXPECT_EQ(p.Input1_Watt, 2859);
    EXPECT_EQ(p.Input2_Volt, 3377);
    EXPECT_EQ(p.Input2_Curr, 790);
    EXPECT_EQ(p.Input2_Watt, 2668);
    EXPECT_EQ(p.AC_Volt, 2302);
    EXPECT_EQ(p.AC_Curr, 1204);
    EXPECT_EQ(p.AC_Watt, 2771);
    EXPECT_EQ(p.AC_Freq, 6001);
    // The dump shows each scale: energies divided by 1000, volts by 10, current and frequency by
    // 100, watts unchanged. Trailing zeros stay, so 790 prints as 7.90.
    EXPECT_TRUE(Printed(out, "#### Dump CyberPower 1P PowerInfo ####\n"
                             "Today kWh       = 65.552 KWH\n"
                             "System Life kWh = 4294967.295 KWH\n"
                             "Input1 Volt     = 352.1 V\n"
                             "Input1 Curr     = 8.12 A\n"
                             "Input1 Watt     = 2859 W\n"
                             "Input2 Volt     = 337.7 V\n"
                             "Input2 Curr     = 7.90 A\n"
                             "Input2 Watt     = 2668 W\n"
                             "AC Volt         = 230.2 V\n"
                             "AC Curr         = 12.04 A\n"
                             "AC Watt         = 2771 W\n"
                             "AC Freq         = 60.01 Hz\n"
                             "######################################\n"));
}

TEST_F(CyberPowerFamily, SerialTextUpToItsFirstZeroByte)
{
    // Quotes, angle brackets, the ampersand, control bytes and bytes above ASCII each become a
    // question mark, because the serial is placed inside an XML attribute. The case with an inner
    // zero byte gives its length explicitly, as a plain literal would end at that byte.
    struct Case {
        const char *name;
        std::string bytes;
        const char *sn;
    } cases[] = {
        {"16 characters, no zero byte", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},
        {"shorter", "CP1P-42", "CP1P-42"},
        {"text after a zero byte", std::string("AB\0CD", 5), "AB"},
        {"no text", "", ""},
        {"bytes that would break a record", "A<B\"C&D'E>F\x01G\xC3", "A?B?C?D?E?F?G?"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetSerial(c.bytes);
        // The filling shows that GetSN ends the string itself, even when the 16 bytes received
        // contain no zero.
        memset(m_cp->SN, 'x', sizeof m_cp->SN);
        std::string out;
        ASSERT_EQ(Run(&CyberPower::GetSN, &out), 1);
        EXPECT_STREQ(m_cp->SN, c.sn);
        EXPECT_TRUE(Printed(out, "#### Dump CyberPower SN ####\nSN = " + std::string(c.sn) +
                                     "\n############################\n"));
    }
}

// An event word is kept whole, but only bits listed in CP_FLAGS set a flag. Word 4 with 0x0013 has
// bits 0, 1 and 4; bit 1 alone has a name, so F01 is the one flag set.
TEST_F(CyberPowerFamily, EventWordsSetTheirNamedFlagsOnly)
{
    struct Case {
        const char *name;
        int word, value;
        std::vector<uint8 CyberPowerFlags::*> set;
        const char *printed;
    } cases[] = {
        {"bits 0 and 4 name no flag", 4, 0x0013, {&CyberPowerFlags::F01_Component_above_limit_A},
         "F01_Component_above_limit_A = 1\n"},
        {"bit 11 names no flag", 5, 0x0800, {}, nullptr},
        {"grid quality", 1, 0x0200, {&CyberPowerFlags::E09_Grid_Quality},
         "E09_Grid_Quality = 1\n"},
        {"relay short", 5, 0x1000, {&CyberPowerFlags::F28_HW_Relay_Short},
         "F28_HW_Relay_Short = 1\n"},
        {"last word", 8, 0xFF3F, {}, nullptr},
        {"transients", 8, 0x00C0,
         {&CyberPowerFlags::F70_Input1_Over_Current_transient,
          &CyberPowerFlags::F71_Input2_Over_Current_transient},
         "F70_Input1_Over_Current_transient = 1\nF71_Input2_Over_Current_transient = 1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the other seven words, so flags from the previous case cannot come back with this
        // reading.
        for (int k = 1; k <= 8; ++k)
            SetEvent(k, k == c.word ? c.value : 0);
        std::string out;
        ASSERT_EQ(Run(&CyberPower::GetErrorCode, &out), 1);
        // The raw word must survive with its unnamed bits, although these set no flag.
        EXPECT_EQ(EventWord(m_cp->m_events, c.word), c.value);
        int set = 0;
        // The sum over the whole table catches flags set by mistake. Together with the check that
        // each expected flag is 1, it pins down the exact set.
        for (const CyberPowerFlag &f : CP_FLAGS)
            set += m_cp->m_flags.*f.flag;
        EXPECT_EQ(set, (int)c.set.size());
        for (auto flag : c.set)
            EXPECT_EQ(m_cp->m_flags.*flag, 1);
        char dump[32];
        snprintf(dump, sizeof dump, "I_Event_%d_Vendor = %04X\n", c.word, c.value);
        EXPECT_TRUE(Printed(out, dump));
        // Header, flag lines and footer are matched as one piece, so an unexpected flag line
        // between them fails the test.
        std::string parsed = "#### Parser CyberPower Error Code ####\n" +
                             std::string(c.printed != nullptr ? c.printed : "") +
                             "######################################\n";
        EXPECT_TRUE(Printed(out, parsed));
    }
}

// Each flag's name carries its class letter and code; within a class the
// code is 16 times the word's place among the class's words, plus the bit.
TEST(CyberPowerFlagTable, CodesFollowTheirWordsAndBits)
{
    // The first event word of each class.
    auto first_word = [](char cls) { return cls == 'E' ? 1 : cls == 'W' ? 3 : 4; };
    int rows = 0;
    for (const CyberPowerFlag &f : CP_FLAGS) {
        SCOPED_TRACE(f.name);
        ++rows;
        char cls = f.name[0];
        ASSERT_TRUE(cls == 'E' || cls == 'W' || cls == 'F');
        // Two decimal digits follow the class letter: F70 gives 7 * 10 + 0.
        int code = (f.name[1] - '0') * 10 + (f.name[2] - '0');
        EXPECT_EQ(f.name[3], '_');
        // F28 sits in word 5 at bit 12: 16 * (5 - 4) + 12 = 28. W10 sits in word 3 at bit 10: 16 *
        // 0 + 10 = 10.
        EXPECT_EQ(code, 16 * (f.word - first_word(cls)) + f.bit);
        EXPECT_GE(f.bit, 0);
        EXPECT_LT(f.bit, 16);
    }
    EXPECT_EQ(rows, CP_ERROR_FLAGS);
    // Two rows with the same word and bit could both satisfy the formula above, so each pair is
    // compared as well.
    for (int i = 0; i < CP_ERROR_FLAGS; ++i)
        for (int j = i + 1; j < CP_ERROR_FLAGS; ++j)
            EXPECT_FALSE(CP_FLAGS[i].word == CP_FLAGS[j].word && CP_FLAGS[i].bit == CP_FLAGS[j].bit)
                << CP_FLAGS[i].name << " " << CP_FLAGS[j].name;
}

// GetSN accepts an answer only if the CRC, the slave, the function code and the register count all
// fit. Otherwise it asks again, up to three times, then returns 0 and leaves SN empty. Silence is
// reported as No Response, and an unacceptable answer of whatever kind as CRC Error.
TEST_F(CyberPowerFamily, ReadsWithoutAValidAnswerAreTriedThreeTimes)
{
    auto reply = [](Bytes answer) {
        // The answer is captured by value because the responder is called long after reply has
        // returned.
        return [answer](const Bytes &) { return std::vector<Bytes>{answer}; };
    };
    // Eight registers of 0x4142 would decode to a serial of repeated AB, so the empty SN checked
    // below proves that nothing from a rejected answer was kept.
    Bytes good = ReadAnswer(SLAVE, 0x04, std::vector<int>(8, 0x4142));
    Bytes bad_crc = good;
    bad_crc.back() ^= 0x5A;
    Bytes other_slave = ReadAnswer(SLAVE + 1, 0x04, std::vector<int>(8, 0x4142));
    // The exception frame has function 0x84, which is 0x04 with the top bit set. The short answer
    // is a valid 7-byte frame for one register, padded with 14 zeros to the 21 bytes a full answer
    // has, so its length alone does not give it away.
    struct Case {
        const char *name;
        Responder respond;
        const char *outcome;
    } cases[] = {
        {"silent", [](const Bytes &) { return std::vector<Bytes>{}; }, "No Response"},
        {"bad CRC", reply(bad_crc), "CRC Error"},
        {"another slave", reply(other_slave), "CRC Error"},
        {"exception", reply(WithCRC({SLAVE, 0x84, 0x02})), "CRC Error"},
        {"fewer registers than asked",
         reply(Concat(ReadAnswer(SLAVE, 0x04, {0x4142}), Bytes(14, 0))), "CRC Error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_respond = c.respond;
        m_sent.clear();
        // Four cases expect the same CRC Error line, so a log left by the previous case would
        // satisfy the check wrongly.
        RemoveFile("/tmp/syslog/20240305/14");
        StartLog();
        std::string out;
        EXPECT_EQ(Run(&CyberPower::GetSN, &out), 0);
        EXPECT_EQ(Sent(0x04).size(), 3u);
        EXPECT_STREQ(m_cp->SN, "");
        std::string line = std::string("#### GetSN ") + c.outcome + " ####\n";
        size_t lines = 0;
        // Counts the outcome lines: one for each try, not one for the whole read.
        for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
            ++lines;
        EXPECT_EQ(lines, 3u) << out;
        // The lines carry the cycle time, so they go into the log of its hour.
        CloseLog();
        EXPECT_TRUE(Printed(Read("/tmp/syslog/20240305/14"),
                            std::string("14:00:00, CyberPower GetSN() : ") + c.outcome + "\n"));
    }
}

TEST_F(CyberPowerFamily, LogRecordByWhatWasRead)
{
    // Watts are written as kilowatts, so 2859 becomes 2.859. The DC tags, both the numbered and
    // the plain ones, repeat input 1; input 2 does not appear in the record.
    const std::string values =
        "<daily_KWH>65.552</daily_KWH><total_KWH>1234.567</total_KWH>"
        "<dcv_1>352.1</dcv_1><dc_voltage>352.1</dc_voltage>"
        "<dci_1>8.12</dci_1><dc_current>8.12</dc_current>"
        "<dc_power_1>2.859</dc_power_1><dc_power>2.859</dc_power>"
        "<acv_AN>230.2</acv_AN><ac_voltage>230.2</ac_voltage>"
        "<aci_A>12.04</aci_A><ac_current>12.04</ac_current>"
        "<ac_power_A>2.771</ac_power_A><ac_power>2.771</ac_power>"
        "<frequency>60.01</frequency>";
    // Status is 0 without an event, 2 with one and 1 when no read succeeded. Error_Code takes the
    // first non-zero word, so 4 in word 3 wins over 1 in word 5. A single failed read drops the
    // values and the error code, and Status stays 0 even though word 3 is set.
    struct Case {
        const char *name;
        bool sn_silent, events_silent, all_silent;
        int event3, event5;
        std::string record;
    } cases[] = {
        {"all answered", false, false, false, 0, 0,
         Start("CP1P000000000007") + values + "<Error_Code>0</Error_Code><Status>0</Status>"},
        {"first non-zero event word", false, false, false, 4, 1,
         Start("CP1P000000000007") + values + "<Error_Code>4</Error_Code><Status>2</Status>"},
        {"one read failed", true, false, false, 4, 0, Start("") + "<Status>0</Status>"},
        {"none answered", false, false, true, 0, 0, Start("") + "<Status>1</Status>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetEvent(3, c.event3);
        SetEvent(5, c.event5);
        m_respond = [&](const Bytes &req) {
            // Bytes 2 and 3 of a request hold the start register, high byte first, which tells the
            // three reads apart: 0x10 and 0x08 give 0x1008.
            int start = (req[2] << 8) | req[3];
            if (c.all_silent || (c.sn_silent && start == 0x1008) ||
                (c.events_silent && start == 0x10C6))
                return std::vector<Bytes>{};
            return MapResponder(SLAVE, 0x04, &m_regs)(req);
        };
        CaptureStdout();
        // Discards what the previous case read, so a silent read cannot pass with old data. DEVID
        // is set afterwards, so that requests and records carry 7 whatever the cleaning left
        // there.
        m_cp->CleanParameter();
        m_cp->DEVID = SLAVE;
        GetCapturedStdout();
        ReadAll();
        CaptureStdout();
        EXPECT_EQ(m_cp->WriteLogXML(), 1);
        GetCapturedStdout();
        EXPECT_EQ(std::string(m_cp->m_out.m_log_buf.Text()), c.record + "</record>");
    }
}

TEST_F(CyberPowerFamily, LifetimeEnergyKeepsEveryWattHour)
{
    // 98765432 Wh and 4294967295 Wh: float has no room for their last digits.
    SetPower({0x0A78, 0x05E3, 0, 0, 0xFFFF, 0xFFFF}, 0);
    ReadAll();
    CaptureStdout();
    m_cp->WriteLogXML();
    GetCapturedStdout();
    EXPECT_TRUE(Printed(m_cp->m_out.m_log_buf.Text(), "<daily_KWH>98765.432</daily_KWH>"
                                                "<total_KWH>4294967.295</total_KWH>"));
}

// Inverter codes come first, by word and then by bit, and the SYS codes follow. Word 7 with 0x3000
// has bits 12 and 13, so 16 * (7 - 4) + 12 gives F60, and F61 comes next. Word 8 with 0x0041
// yields F70 alone, since its bit 0 has no name.
TEST_F(CyberPowerFamily, ErrorRecordCodesInWordAndBitOrder)
{
    struct Case {
        const char *name;
        std::vector<std::pair<int, int>> events;  // word, value
        uint32_t sys_flags;
        int minute;
        std::string codes;
    } cases[] = {
        {"named bits only", {{1, 0x0201}, {4, 0x0013}, {7, 0x3000}, {8, 0x0041}}, 0, 0,
         "<code>CP_E00</code><code>CP_E09</code><code>CP_F01</code><code>CP_F60</code>"
         "<code>CP_F61</code><code>CP_F70</code>"},
        {"report time", {{3, 0x0400}}, SYS_NO_USB | SYS_NO_SD, 0,
         "<code>CP_W10</code><code>SYS_0001_No_USB</code><code>SYS_0004_No_SD</code>"},
        {"not on the hour", {{3, 0x0400}}, SYS_NO_USB | SYS_NO_SD, 5, "<code>CP_W10</code>"},
        {"report time alone", {}, SYS_SAVE_USB_FAIL, 0, "<code>SYS_0002_Save_USB_Fail</code>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Words a case does not list must be zero, or codes from the previous case would appear in
        // its record.
        for (int k = 1; k <= 8; ++k)
            SetEvent(k, 0);
        for (auto e : c.events)
            SetEvent(e.first, e.second);
        // The minute decides about the SYS codes: with the same status flags they appear at 14:00
        // and are left out at 14:05.
        SetCycle(CycleTime(c.minute));
        m_cp->m_out.m_paths.m_sys_flags = c.sys_flags;
        CaptureStdout();
        m_cp->CleanParameter();
        m_cp->DEVID = SLAVE;
        GetCapturedStdout();
        ReadAll();
        // A named event makes the record due at any minute; the last case has no event and is due
        // through its status flag at the full hour.
        EXPECT_TRUE(m_cp->ErrorLogDue());
        CaptureStdout();
        EXPECT_EQ(m_cp->WriteErrorLogXML(), 1);
        GetCapturedStdout();
        char start[96];
        snprintf(start, sizeof start,
                 "<record dev_id=\"7\" date=\"2024-03-05 14:%02d:00\" sn=\"CP1P000000000007\">",
                 c.minute);
        EXPECT_EQ(std::string(m_cp->m_out.m_errlog_buf.Text()), start + c.codes + "</record>");
    }
}

// With no event read, a record is due only when a status flag is set and the cycle time is a
// report time. Either condition alone is not enough.
TEST_F(CyberPowerFamily, NoErrorRecordDueWithoutEventsOrReportTime)
{
    struct Case {
        const char *name;
        uint32_t sys_flags;
        int minute;
        bool due;
    } cases[] = {
        {"no status flag", 0, 0, false},
        {"not on the hour", SYS_NO_USB, 5, false},
        {"report time", SYS_NO_USB, 0, true},
    };
    // One reading without events serves the three cases, as they change just the status flags and
    // the time.
    ReadAll();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_cp->m_out.m_paths.m_sys_flags = c.sys_flags;
        SetCycle(CycleTime(c.minute));
        EXPECT_EQ(m_cp->ErrorLogDue(), c.due);
    }
}

TEST_F(CyberPowerFamily, ErrorRecordWithEveryCodeFits)
{
    // Sets the unnamed bits too; they must add no code to the count below.
    for (int k = 1; k <= 8; ++k)
        SetEvent(k, 0xFFFF);
    SetSerial("ABCDEFGHIJKLMNOP");
    // 15 sets the four lowest status bits, which give the SYS codes 0001, 0002, 0004 and 0008. The
    // fixture's time of 14:00 is what lets them into the record.
    m_cp->m_out.m_paths.m_sys_flags = 15;
    ReadAll();
    CaptureStdout();
    m_cp->WriteErrorLogXML();
    GetCapturedStdout();
    std::string rec = m_cp->m_out.m_errlog_buf.Text();
    size_t codes = 0;
    for (size_t at = rec.find("<code>"); at != std::string::npos; at = rec.find("<code>", at + 1))
        ++codes;
    EXPECT_EQ(codes, (size_t)CP_ERROR_FLAGS + 4);
    const std::string tail = "<code>SYS_0008_Save_SD_Fail</code></record>";
    // With a shorter record the subtraction below would wrap around and substr would throw.
    ASSERT_GT(rec.size(), tail.size());
    // The last code and the closing tag must both be there, which a record cut off at the end of
    // its buffer would lack.
    EXPECT_EQ(rec.substr(rec.size() - tail.size()), tail);
}

// Follows Get1PData through its whole path: three reads, the LOG and ERRLOG slot files, then the
// device list and the inverter list. Expected file contents are built from the record buffers, so
// those are checked first.
TEST_F(CyberPowerFamily, OnePollIntoTheSlotFilesAndLists)
{
    SetEvent(4, 0x0002);  // F01
    CaptureStdout();
    m_cp->Get1PData(3, SLAVE, CycleTime(), true, true);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(Sent(0x04).size(), 3u);
    EXPECT_EQ(m_cp->m_fail_count, 0);
    auto framed = [](const std::string &records) {
        std::string text = "<records>" + records + "</records>";
        // Pads with spaces to a multiple of three: a length of 100 gets two. The outer remainder
        // turns a padding of three into none when the length already fits.
        return text + std::string((3 - text.size() % 3) % 3, ' ');
    };
    std::string log = m_cp->m_out.m_log_buf.Text();
    std::string errlog = m_cp->m_out.m_errlog_buf.Text();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    ASSERT_EQ(log.rfind(Start("CP1P000000000007"), 0), 0u) << log;
    EXPECT_EQ(Read("/tmp/test/XML/LOG/20240305/1400"), framed(log));
    // No stick and no card: at 14:00 the status codes come with the event's.
    EXPECT_EQ(errlog, Start("CP1P000000000007") +
                          "<code>CP_F01</code><code>SYS_0001_No_USB</code>"
                          "<code>SYS_0004_No_SD</code></record>");
    EXPECT_EQ(Read("/tmp/test/XML/ERRLOG/20240305/1400"), framed(errlog));
    EXPECT_FALSE(Exists("/tmp/test/XML/ENV/20240305/1400"));  // nothing but its framing
    // A successful poll gives STATE 1, with both records embedded unframed and unpadded.
    EXPECT_EQ(Read("/tmp/DeviceList"), "003 <SN>CP1P000000000007</SN> <STATE>1</STATE> "
                                       "<DEVICE>CyberPower-1P</DEVICE> <ENERGY>" +
                                           log + "</ENERGY><ERROR>" + errlog + "</ERROR>\n");
    EXPECT_EQ(Read("/tmp/MIList_20240305_140000"),
              "<records>\n\t<record>\n\t\t<sn>CP1P000000000007</sn>\n"
              "\t\t<OriSn>CP1P000000000007</OriSn>\n\t\t<port>COM0</port>\n"
              "\t\t<slaveId>3</slaveId>\n\t\t<Manufacturer>CyberPower</Manufacturer>\n"
              "\t\t<Model>CyberPower-1P</Model>\n\t\t<OtherType>0</OtherType>\n"
              "\t\t<dev_id>7</dev_id>\n\t</record>\n</records>");

    // The slot is filled: the inverter is not asked again for it.
    m_sent.clear();
    CaptureStdout();
    // The same cycle time leads to the same slot. The LOG file found there ends the poll before a
    // request goes out.
    m_cp->Get1PData(3, SLAVE, CycleTime(), true, true);
    out = GetCapturedStdout();
    EXPECT_TRUE(Sent(0x04).empty());
    EXPECT_TRUE(Printed(out, "======== /tmp/test/XML/LOG/20240305/1400 exist! ========\n"));
}

TEST_F(CyberPowerFamily, SilentInverterStillGetsItsRecords)
{
    m_respond = nullptr;
    CaptureStdout();
    // Five past the hour is no report time, so no status codes are due and the error column of the
    // device list stays Empty.
    m_cp->Get1PData(3, SLAVE, CycleTime(5), true, true);
    GetCapturedStdout();
    EXPECT_EQ(m_cp->m_fail_count, 3);
    // Three reads of three tries each: a failed read does not stop the ones after it.
    EXPECT_EQ(Sent(0x04).size(), 9u);
    std::string record = "<record dev_id=\"7\" date=\"2024-03-05 14:05:00\" sn=\"\">"
                         "<Status>1</Status></record>";
    // The slot still gets a record, with an empty serial and Status 1. The framed text is 98
    // characters long, so one space brings it to 99, a multiple of three.
    EXPECT_EQ(Read("/tmp/test/XML/LOG/20240305/1405"), "<records>" + record + "</records> ");
    // The device list does not repeat that record: a silent inverter has STATE 0 and Empty in the
    // energy column.
    EXPECT_EQ(Read("/tmp/DeviceList"), "003 <SN></SN> <STATE>0</STATE> "
                                       "<DEVICE>CyberPower-1P</DEVICE> Empty Empty\n");
}
