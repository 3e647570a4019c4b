// Native ERRLOG records: when they are written, the micro-inverter codes
// and their split over the two records of a two-channel MI, the hybrid
// codes of the error number and the five words, the system codes at report
// time and the off-line code.
#include "native_records.h"

namespace {

class ErrorLogXML : public NativeRecords {
protected:
    // The code tags of each record written for entry 0.
    std::vector<std::string> Codes()
    {
        m_cz->m_out.m_errlog_buf.Clear();
        EXPECT_EQ(m_cz->WriteErrorLogXML(0), 1);
        std::vector<std::string> out;
        for (const std::string &r : Records(m_cz->m_out.m_errlog_buf.Text()))
            out.push_back(r.substr(r.find('>') + 1, r.size() - r.find('>') - 1 - 9));
        return out;
    }
    void Words(int code1, int code2)
    {
        m_cz->m_mi_power.Error_Code1 = code1;
        m_cz->m_mi_power.Error_Code2 = code2;
    }
};

const char DUAL[] = "0000000312345678";
const char SINGLE[] = "0000000112345678";

TEST_F(ErrorLogXML, StartTagsCarryThePlainSerial)
{
    Device(0, DUAL);
    Words(1, 0);
    m_cz->WriteErrorLogXML(0);
    EXPECT_STREQ(m_cz->m_out.m_errlog_buf.Text(),
                 "<record dev_id=\"175935050765944\" date=\"2024-03-05 10:15:00\" "
                 "sn=\"0000000312345678\"><code>COD1_0001</code></record>"
                 "<record dev_id=\"193527236810360\" date=\"2024-03-05 10:15:00\" "
                 "sn=\"0000000312345678\"><code>COD1_0001</code></record>");
}

TEST_F(ErrorLogXML, CodesAndTheirSplitOverTwoChannels)
{
    struct Case {
        const char *sn;
        int code1, code2;
        std::vector<std::string> codes;  // per record
    };
    const Case cases[] = {
        {SINGLE, 0, 0x0009, {"<code>COD2_0001</code><code>COD2_0008</code>"}},
        {SINGLE, 0x8001, 0x0100,
         {"<code>COD1_0001</code><code>COD1_8000</code><code>COD2_0100</code>"}},
        {DUAL, 0x6000, 0, {"", "<code>COD1_2000</code><code>COD1_4000</code>"}},
        {DUAL, 0x1800, 0, {"<code>COD1_0800</code><code>COD1_1000</code>", ""}},
        {DUAL, 0, 0xC000, {"<code>COD2_4000</code>", "<code>COD2_8000</code>"}},
        {DUAL, 0x0401, 0x2001,
         {"<code>COD1_0001</code><code>COD1_0400</code><code>COD2_0001</code><code>COD2_2000</code>",
          "<code>COD1_0001</code><code>COD1_0400</code><code>COD2_0001</code><code>COD2_2000</code>"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.sn) + " " + std::to_string(c.code1) + " " +
                     std::to_string(c.code2));
        Device(0, c.sn);
        Words(c.code1, c.code2);
        EXPECT_EQ(Codes(), c.codes);
    }
}

TEST_F(ErrorLogXML, SystemCodesAtReportTimeAndTheOffLineCode)
{
    const std::string usb = "<code>SYS_0001_No_USB</code>", sd = "<code>SYS_0004_No_SD</code>";
    const std::string fails = "<code>SYS_0002_Save_USB_Fail</code><code>SYS_0008_Save_SD_Fail</code>";
    const std::string off = "<code>SYS_0010_Off_Line</code>";
    struct Case {
        int hour, minute;
        uint32_t flags;
        int offline;
        std::vector<std::string> single, dual;
    };
    const Case cases[] = {
        {14, 0, SYS_NO_USB | SYS_NO_SD, 0, {usb + sd}, {usb + sd, usb + sd}},
        {13, 0, SYS_NO_USB | SYS_NO_SD, 0, {""}, {"", ""}},
        {14, 5, SYS_NO_USB | SYS_NO_SD, 0, {""}, {"", ""}},
        {0, 0, SYS_SAVE_USB_FAIL | SYS_SAVE_SD_FAIL, 0, {fails}, {fails, fails}},
        {22, 0, 0, 0, {""}, {"", ""}},
        // Off line: the code whatever the time, only in record B.
        {10, 17, 0, 1, {off}, {"", off}},
        {14, 0, SYS_NO_USB, 1, {usb + off}, {usb, usb + off}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute) + " flags " +
                     std::to_string(c.flags) + " offline " + std::to_string(c.offline));
        Cycle(c.hour, c.minute);
        m_cz->m_out.m_paths.m_sys_flags = c.flags;
        m_cz->m_offline = c.offline;
        Words(0, 0);
        Device(0, SINGLE);
        EXPECT_EQ(Codes(), c.single);
        Device(0, DUAL);
        EXPECT_EQ(Codes(), c.dual);
    }
}

TEST_F(ErrorLogXML, WhenAMicroInverterGetsARecord)
{
    struct Case {
        int code1, code2, offline;
        uint32_t flags;
        int hour, minute;
        bool due;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 10, 15, false},
        {0x0002, 0, 0, 0, 10, 15, true},
        {0, 0x8000, 0, 0, 10, 15, true},
        {0, 0, 1, 0, 10, 15, true},
        {0, 0, 0, SYS_NO_SD, 10, 0, true},
        {0, 0, 0, SYS_NO_SD, 11, 0, false},
        {0, 0, 0, SYS_NO_SD, 10, 30, false},
        {0, 0, 0, 0, 10, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.code1 << " " << c.code2 << " " << c.offline << " "
                                        << c.flags << " " << c.hour << ":" << c.minute);
        Cycle(c.hour, c.minute);
        Words(c.code1, c.code2);
        m_cz->m_offline = c.offline;
        m_cz->m_out.m_paths.m_sys_flags = c.flags;
        EXPECT_EQ(m_cz->MiErrorLogDue(), c.due);
    }
}

// ---- hybrid inverters ----------------------------------------------------------

const char HYBRID[] = "00000C0312345678";

// The codes of every bit, in the order of the words COD1 to COD5.
const char *const COD_NAMES[] = {
    "COD1_0001_Fac_HL", "COD1_0002_CanBus_Fault", "COD1_0004_Islanding", "COD1_0008_Vac_H",
    "COD1_0010_Vac_L", "COD1_0020_Fac_H", "COD1_0040_Fac_L", "COD1_0080_Fac_LL",
    "COD1_0100_Vac_OCP", "COD1_0200_Vac_HL", "COD1_0400_Vac_LL", "COD1_0800_OPP",
    "COD1_1000_Iac_H", "COD1_2000_Ipv_H", "COD1_4000_ADCINT_OVF", "COD1_8000_Vbus_H",
    "COD2_0001_Arc", "COD2_0002_Vac_Relay_fault", "COD2_0004_Ipv1_short", "COD2_0008_Ipv2_short",
    "COD2_0010_Vac_Short", "COD2_0020_CT_fault", "COD2_0040_PVOverPower", "COD2_0080_NO_GRID",
    "COD2_0100_PV_Input_High", "COD2_0200_INV_Overload", "COD2_0400_RCMU_30",
    "COD2_0800_RCMU_60", "COD2_1000_RCMU_150", "COD2_2000_RCMU_300",
    "COD2_4000_RCMUtest_Fault", "COD2_8000_Vac_LM",
    "COD3_0001_Vbat_H", "COD3_0002_Vbat_L_fault", "COD3_0004_Vbus_H", "COD3_0008_Vbus_L",
    "COD3_0010_Ibus_H", "COD3_0020_Ibat_H", "COD3_0040_Charger_T", "COD3_0080_Code",
    "COD3_0100_Vbat_Drop", "COD3_0200_INV_fault", "COD3_0400_GND_Fault", "COD3_0800_No_Bat",
    "COD3_1000_BMS_Comute_fault", "COD3_2000_BMS_Over_Current", "COD3_4000_Restart",
    "COD3_8000_Bat_Setting_fault",
    "COD4_0001_External_PV_OPP",
    "COD5_0001_EEProm_Fault", "COD5_0002_Communi_Fault", "COD5_0004_OT_Fault",
    "COD5_0008_Fan_Fault", "COD5_0010_Low_Battery",
};

class HybridErrorLogXML : public ErrorLogXML {
protected:
    void SetUp() override
    {
        ErrorLogXML::SetUp();
        Device(0, HYBRID, 12);
    }
    // Error_Code, then COD1 to COD5.
    void HybridWords(int error, int cod1, int cod2, int cod3, int cod4, int cod5)
    {
        HybridRTInfo &r = m_cz->m_hy_rt;
        r.Error_Code = error;
        r.PV_Inv_Error_COD1_Record = cod1;
        r.PV_Inv_Error_COD2_Record = cod2;
        r.DD_Error_COD_Record = cod3;
        r.PV_Inv_Error_COD3_Record = cod4;
        r.DD_Error_COD2_Record = cod5;
    }
    static std::string Tags(const std::vector<std::string> &codes)
    {
        std::string out;
        for (const std::string &c : codes)
            out += "<code>" + c + "</code>";
        return out;
    }
};

TEST_F(HybridErrorLogXML, CodesBitByBitInWordOrder)
{
    struct Case {
        const char *name;
        std::vector<int> words;  // Error_Code, COD1..COD5
        std::vector<std::string> codes;
    } cases[] = {
        {"error number only", {17, 0, 0, 0, 0, 0}, {"17"}},
        {"nothing", {0, 0, 0, 0, 0, 0}, {}},
        {"one bit of each", {0, 0x0002, 0x8000, 0x0800, 0x0001, 0x0010},
         {"COD1_0002_CanBus_Fault", "COD2_8000_Vac_LM", "COD3_0800_No_Bat",
          "COD4_0001_External_PV_OPP", "COD5_0010_Low_Battery"}},
        // Bits without a code give none.
        {"unnamed bits", {0, 0, 0, 0, 0xFFFE, 0xFFE0}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HybridWords(c.words[0], c.words[1], c.words[2], c.words[3], c.words[4], c.words[5]);
        EXPECT_EQ(Codes(), std::vector<std::string>{Tags(c.codes)});
    }

    HybridWords(0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF);
    std::vector<std::string> all = {"65535"};
    all.insert(all.end(), std::begin(COD_NAMES), std::end(COD_NAMES));
    m_cz->m_out.m_errlog_buf.Clear();
    m_cz->WriteErrorLogXML(0);
    EXPECT_EQ(std::string(m_cz->m_out.m_errlog_buf.Text()),
              "<record dev_id=\"13207329855096\" date=\"2024-03-05 10:15:00\" "
              "sn=\"00000C0312345678\">" +
                  Tags(all) + "</record>");
}

TEST_F(HybridErrorLogXML, ClosingStepsAndWhenARecordIsDue)
{
    struct Case {
        int hour, minute;
        uint32_t flags;
        int offline;
        int error;
        bool due;
        std::vector<std::string> codes;
    } cases[] = {
        {14, 0, 5, 0, 17, true, {"17", "SYS_0001_No_USB", "SYS_0004_No_SD"}},
        {14, 0, 0xF, 1, 0, true,
         {"SYS_0001_No_USB", "SYS_0002_Save_USB_Fail", "SYS_0004_No_SD",
          "SYS_0008_Save_SD_Fail", "SYS_0010_Off_Line"}},
        {13, 0, 5, 0, 0, false, {}},
        {14, 5, 5, 0, 0, false, {}},
        {10, 17, 0, 1, 0, true, {"SYS_0010_Off_Line"}},
        {10, 17, 8, 0, 0, false, {}},
        {10, 17, 0, 0, 3, true, {"3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute));
        Cycle(c.hour, c.minute);
        m_cz->m_out.m_paths.m_sys_flags = c.flags;
        m_cz->m_offline = c.offline;
        HybridWords(c.error, 0, 0, 0, 0, 0);
        EXPECT_EQ(m_cz->HybridErrorLogDue(), c.due);
        if (c.due) {
            EXPECT_EQ(Codes(), std::vector<std::string>{Tags(c.codes)});
        }
    }
    // Any record word makes it due; the words that are not records do not.
    Cycle(10, 17);
    m_cz->m_out.m_paths.m_sys_flags = 0;
    m_cz->m_offline = 0;
    for (int HybridRTInfo::*w :
         {&HybridRTInfo::PV_Inv_Error_COD1_Record, &HybridRTInfo::PV_Inv_Error_COD2_Record,
          &HybridRTInfo::PV_Inv_Error_COD3_Record, &HybridRTInfo::DD_Error_COD_Record,
          &HybridRTInfo::DD_Error_COD2_Record, &HybridRTInfo::PV_Inv_Error_COD1,
          &HybridRTInfo::DD_Error_COD}) {
        HybridWords(0, 0, 0, 0, 0, 0);
        m_cz->m_hy_rt.PV_Inv_Error_COD1 = m_cz->m_hy_rt.DD_Error_COD = 0;
        m_cz->m_hy_rt.*w = 0x0400;
        bool record = w != &HybridRTInfo::PV_Inv_Error_COD1 && w != &HybridRTInfo::DD_Error_COD;
        EXPECT_EQ(m_cz->HybridErrorLogDue(), record);
    }
}

// Every code, the four system codes and the off-line code for 253
// two-channel MIs, then for 253 hybrid inverters: every record reaches the
// slot file whole.
TEST_F(ErrorLogXML, FullTableWithEveryCodeLosesNothing)
{
    MakeDirs("/tmp/test/XML/ERRLOG/20240305");
    strcpy(m_cz->m_out.m_paths.m_errlog_path, "/tmp/test/XML/ERRLOG/20240305");
    Cycle(14, 0);
    m_cz->SetErrorLogXML();
    EXPECT_STREQ(m_cz->m_out.m_errlog_file, "/tmp/test/XML/ERRLOG/20240305/1400");
    m_cz->m_out.m_paths.m_sys_flags = 0xF;
    Words(0xFFFF, 0xFFFF);
    HybridRTInfo &r = m_cz->m_hy_rt;
    r.Error_Code = 65535;
    r.PV_Inv_Error_COD1_Record = r.PV_Inv_Error_COD2_Record = r.DD_Error_COD_Record = 0xFFFF;
    r.PV_Inv_Error_COD3_Record = r.DD_Error_COD2_Record = 0xFFFF;
    struct Kind {
        const char *name;
        int device;
        size_t per_device;
        std::vector<size_t> codes;  // code tags of each record of a device
    } kinds[] = {
        // Record A: 14 + 15 codes and four system codes; record B one more.
        {"two-channel micro-inverters", 0, 2, {33, 34}},
        // The number, 16 + 16 + 16 + 1 + 5 named bits, four system codes, off line.
        {"hybrid inverters", 0xFFFF, 1, {60}},
    };
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        m_cz->m_out.m_errlog_buf.Clear();
        for (int i = 0; i < DEVICE_COUNT; ++i) {
            char sn[SN_TEXT];
            snprintf(sn, sizeof sn, "FFFFFFFFFFFF%04X", i);
            Device(i, sn, kind.device);
            m_cz->m_offline = 1;
            m_cz->WriteErrorLogXML(i);
        }
        EXPECT_EQ(m_cz->SaveErrorLogXML(true, true), 1);
        std::vector<std::string> recs = Records(Read("/tmp/test/XML/ERRLOG/20240305/1400"));
        ASSERT_EQ(recs.size(), kind.per_device * DEVICE_COUNT);
        for (size_t k = 0; k < recs.size(); ++k) {
            const std::string &rec = recs[k];
            size_t codes = 0;
            for (size_t at = rec.find("<code>"); at != std::string::npos;
                 at = rec.find("<code>", at + 1))
                ++codes;
            EXPECT_EQ(codes, kind.codes[k % kind.per_device]) << k;
        }
    }
}

}  // namespace
