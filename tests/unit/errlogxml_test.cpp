// Native ERRLOG records of micro-inverters: when they are written, the
// codes and their split over the two records of a two-channel MI, the
// system codes at report time and the off-line code.
#include "native_records.h"

namespace {

class ErrorLogXML : public NativeRecords {
protected:
    // The code tags of each record written for entry 0.
    std::vector<std::string> Codes()
    {
        m_cz->m_errlog_buf.Clear();
        EXPECT_EQ(m_cz->WriteErrorLogXML(0), 1);
        std::vector<std::string> out;
        for (const std::string &r : Records(m_cz->m_errlog_buf.Text()))
            out.push_back(r.substr(r.find('>') + 1, r.size() - r.find('>') - 1 - 9));
        return out;
    }
    void Words(int code1, int code2)
    {
        m_cz->m_mi_power.Error_Code1 = code1;
        m_cz->m_mi_power.Error_Code2 = code2;
    }
};

// The two serials differ only in their eighth digit: 3 gives two records per device, 1 gives one.
const char DUAL[] = "0000000312345678";
const char SINGLE[] = "0000000112345678";

TEST_F(ErrorLogXML, StartTagsCarryThePlainSerial)
{
    Device(0, DUAL);
    Words(1, 0);
    m_cz->WriteErrorLogXML(0);
    EXPECT_STREQ(m_cz->m_errlog_buf.Text(),
                 "<record dev_id=\"175935050765944\" date=\"2024-03-05 10:15:00\" "
                 "sn=\"0000000312345678\"><code>COD1_0001</code></record>"
                 "<record dev_id=\"193527236810360\" date=\"2024-03-05 10:15:00\" "
                 "sn=\"0000000312345678\"><code>COD1_0001</code></record>");
}

TEST_F(ErrorLogXML, CodesAndTheirSplitOverTwoChannels)
{
    // One string per expected record, record A before record B; an empty string is a record that
    // is written without codes.
    struct Case {
        const char *sn;
        int code1, code2;
        std::vector<std::string> codes;  // per record
    };
    // A tag names the word and the mask of the bit in hex, lowest bit first and COD1 before COD2:
    // 0x8001 gives COD1_0001 and COD1_8000. On two channels 0x1800 of COD1 and 0x4000 of COD2 go
    // to record A alone, 0x6000 of COD1 and 0x8000 of COD2 to record B alone. The other bits, such
    // as 0x0401, are repeated in both. A single-channel device gets them all in its one record.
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
        m_cz->m_paths.m_sys_flags = c.flags;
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
        m_cz->m_paths.m_sys_flags = c.flags;
        EXPECT_EQ(m_cz->MiErrorLogDue(), c.due);
    }
}

TEST_F(ErrorLogXML, HybridCodesAreNotWrittenByTheMicroInverterWriter)
{
    Device(0, DUAL, 10);
    Words(0xFFFF, 0xFFFF);
    EXPECT_TRUE(Codes().empty());
}

// Every code of both words, the four system codes and the off-line code
// for 253 two-channel MIs: all 506 records reach the slot file whole.
TEST_F(ErrorLogXML, FullTableWithEveryCodeLosesNothing)
{
    MakeDirs("/tmp/test/XML/ERRLOG/20240305");
    strcpy(m_cz->m_paths.m_errlog_path, "/tmp/test/XML/ERRLOG/20240305");
    Cycle(14, 0);
    m_cz->SetErrorLogXML();
    EXPECT_STREQ(m_cz->m_errlog_file, "/tmp/test/XML/ERRLOG/20240305/1400");
    m_cz->m_paths.m_sys_flags = 0xF;
    m_cz->m_offline = 1;
    Words(0xFFFF, 0xFFFF);
    m_cz->m_errlog_buf.Clear();
    for (int i = 0; i < DEVICE_COUNT; ++i) {
        char sn[SN_TEXT];
        snprintf(sn, sizeof sn, "FFFFFFFFFFFF%04X", i);
        Device(i, sn);
        m_cz->WriteErrorLogXML(i);
    }
    EXPECT_EQ(m_cz->SaveErrorLogXML(true, true), 1);
    std::vector<std::string> recs = Records(Read("/tmp/test/XML/ERRLOG/20240305/1400"));
    ASSERT_EQ(recs.size(), 2u * DEVICE_COUNT);
    for (size_t k = 0; k < recs.size(); ++k) {
        const std::string &r = recs[k];
        // Record A: 14 + 15 codes and four system codes; record B one more.
        size_t codes = 0;
        for (size_t at = r.find("<code>"); at != std::string::npos; at = r.find("<code>", at + 1))
            ++codes;
        EXPECT_EQ(codes, k % 2 == 0 ? 33u : 34u) << k;
    }
}

}  // namespace
