// The ADtek CS1 family: its two reads, the ENV record by what answered,
// the device-list line and MIList block, and the slot that is filled.
#include "families/adtek.h"

#include "rtu_testutil.h"

#include <memory>

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Polls an ADtek_CS1 object against a simulated sensor and checks what a poll leaves behind:
// requests, members, printed text, the log and the XML and list files. The fixture answers
// function 0x03 from m_regs, where register 0x0000 holds the temperature count and 0x0008 its
// number of decimal places. Tests edit that map or remove the responder, call Poll() and compare
// the results. The slot file is state shared between polls: once it exists, the next poll for the
// same time sends no reads.
const uint8 SENSOR = 4;

// Gives 2024-03-05 10:15:00 in local time, which the expected dates and file names spell out.
// tm_year counts from 1900 and tm_mon from 0, and tm_isdst -1 leaves daylight saving to mktime.
long CycleTime()
{
    struct tm t = {};
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 10;
    t.tm_min = 15;
    t.tm_isdst = -1;
    return (long)mktime(&t);
}

class ADtekFamily : public PacketLine {
protected:
    void SetUp() override
    {
        PacketLine::SetUp();
        Dlsetting("option sample_time '5'\noption delay_time '0'");
        m_ad.reset(new ADtek_CS1);
        m_ad->m_fd = m_near;
        m_ad->m_cfg.m_com_port = 3;
        m_regs = {{0x0000, 2345}, {0x0008, 2}};
        // The responder gets the address of the map, so a test that reassigns m_regs or erases an
        // entry changes the later answers without installing a new responder.
        m_respond = MapResponder(SENSOR, 0x03, &m_regs);
    }
    void TearDown() override
    {
        CloseLog();
        m_ad.reset();
        PacketLine::TearDown();
    }
    // Uses the same cycle time on each call, so repeated polls in one test aim at the same slot
    // file.
    std::string Poll()
    {
        CaptureStdout();
        m_ad->GetEnv(1, SENSOR, CycleTime(), true, true);
        return GetCapturedStdout();
    }

    std::unique_ptr<ADtek_CS1> m_ad;
    RegisterMap m_regs;
};

// dev_id repeats SENSOR and the date repeats CycleTime(); change them together.
const char START[] = "<record dev_id=\"4\" date=\"2024-03-05 10:15:00\" sn=\"\">";

// Blanks fill the framed text up to a multiple of three: the empty frame has 19 characters and
// gets 2 more. The outer % 3 keeps a text that already fits from getting 3.
std::string Framed(const std::string &records)
{
    std::string text = "<records>" + records + "</records>";
    return text + std::string((3 - text.size() % 3) % 3, ' ');
}

}  // namespace

TEST_F(ADtekFamily, TwoReadsOfOneHoldingRegister)
{
    std::string out = Poll();
    std::vector<Bytes> want = {ReadRequest(SENSOR, 0x03, 0x0000, 1),
                               ReadRequest(SENSOR, 0x03, 0x0008, 1)};
    EXPECT_EQ(Sent(0x03), want);
    EXPECT_EQ(m_ad->m_env_temp, 2345);
    EXPECT_EQ(m_ad->m_env_point, 2);
    EXPECT_EQ(m_ad->m_fail_count, 0);
    EXPECT_TRUE(Printed(out, "#### GetTemp start ####\n"));
    // 0929 is 2345 in hexadecimal, the raw count before the decimal places are applied.
    EXPECT_TRUE(Printed(out, "#### GetTemp OK ####\n##### Dump Temp #####\nm_env_temp = 0929\n"
                             "#####################\n"));
    EXPECT_TRUE(Printed(out, "#### GetPoint OK ####\n##### Dump Point #####\n"
                             "m_env_point = 0002\n#####################\n"));
    CloseLog();
    std::string log = Read("/tmp/test/SYSLOG/20240305/10");
    EXPECT_TRUE(Printed(log, "10:15:00, ADtek GetTemp() : OK\n"));
    EXPECT_TRUE(Printed(log, "10:15:00, ADtek GetPoint() : OK\n"));
    EXPECT_TRUE(Printed(log, "10:15:00, ADtek_CS1 WriteEnvXML() : run\n"));
}

// The value is the unsigned count with its decimal point moved: 2345 with 2 places gives 23.45,
// and 65535 with 4 gives 6.5535. With five places, or when either read fails, the record is still
// written but has no Temperature element.
TEST_F(ADtekFamily, EnvRecordByWhatAnswered)
{
    struct Case {
        const char *name;
        int temp, point;
        bool temp_silent, point_silent;
        int fail_count;
        std::string inner;  // between the start tag and "</record>"
        const char *printed;
    } cases[] = {
        {"two places", 2345, 2, false, false, 0, "<Temperature>23.45</Temperature>", nullptr},
        {"none", 2345, 0, false, false, 0, "<Temperature>2345</Temperature>", nullptr},
        {"four places, unsigned count", 0xFFFF, 4, false, false, 0,
         "<Temperature>6.5535</Temperature>", nullptr},
        {"five places", 2345, 5, false, false, 0, "", "Out of range!\n"},
        {"places read failed", 2345, 2, false, true, 1, "", "#### GetPoint No Response ####\n"},
        {"temperature read failed", 2345, 2, true, false, 1, "",
         "#### GetTemp No Response ####\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_regs = {{0x0000, c.temp}, {0x0008, c.point}};
        if (c.temp_silent)
            m_regs.erase(0x0000);
        if (c.point_silent)
            m_regs.erase(0x0008);
        // The slot file of the previous case would otherwise keep this poll from reading the
        // sensor.
        RemoveFile("/tmp/test/XML/ENV/20240305/1015");
        std::string out = Poll();
        // The count covers one poll only: the last two cases run one after the other and both
        // expect 1.
        EXPECT_EQ(m_ad->m_fail_count, c.fail_count);
        std::string record = START + c.inner + "</record>";
        EXPECT_EQ(std::string(m_ad->m_out.m_env_buf.Text()), record);
        EXPECT_EQ(Read("/tmp/test/XML/ENV/20240305/1015"), Framed(record));
        if (c.printed != nullptr) {
            EXPECT_TRUE(Printed(out, c.printed));
        }
        // One answered read is enough for STATE 1, even where the record carries no temperature.
        EXPECT_TRUE(Printed(Read("/tmp/DeviceList"),
                            "001 <SN>Temperature</SN> <STATE>1</STATE> <DEVICE>ADtek-CS1-T</DEVICE> "
                            "<ENERGY>" + record + "</ENERGY>Empty\n"));
    }
}

// With both reads unanswered the device goes to STATE 0 and its list line shows Empty in place of
// the record, although the record buffer still holds the bare start and end tags.
TEST_F(ADtekFamily, SilentSensorIsOffLineWithoutMadeUpValues)
{
    m_respond = nullptr;
    Poll();
    EXPECT_EQ(Sent(0x03).size(), 6u);  // three attempts for each read
    EXPECT_EQ(m_ad->m_fail_count, 2);
    EXPECT_EQ(m_ad->m_env_temp, 0);
    EXPECT_EQ(std::string(m_ad->m_out.m_env_buf.Text()), START + std::string("</record>"));
    EXPECT_EQ(Read("/tmp/DeviceList"), "001 <SN>Temperature</SN> <STATE>0</STATE> "
                                       "<DEVICE>ADtek-CS1-T</DEVICE> Empty Empty\n");
    CloseLog();
    std::string log = Read("/tmp/test/SYSLOG/20240305/10");
    EXPECT_TRUE(Printed(log, "ADtek GetTemp() : No Response\n"));
    EXPECT_TRUE(Printed(log, "ADtek GetPoint() : No Response\n"));
}

TEST_F(ADtekFamily, ListsAndTheOtherSlotFilesFramed)
{
    Poll();
    EXPECT_EQ(Read("/tmp/MIList_20240305_101500"),
              "<records>\n\t<record>\n\t\t<port>COM3</port>\n\t\t<slaveId>1</slaveId>\n"
              "\t\t<Manufacturer>ADtek</Manufacturer>\n\t\t<Model>ADtek-CS1-T</Model>\n"
              "\t\t<OtherType>0</OtherType>\n\t\t<dev_id>4</dev_id>\n\t</record>\n</records>");
    // No LOG or ERRLOG records: their staging files hold the framing only,
    // too little to copy.
    EXPECT_EQ(Read("/tmp/tmplog"), Framed(""));
    EXPECT_EQ(Read("/tmp/tmperrlog"), Framed(""));
    EXPECT_FALSE(Exists("/tmp/test/XML/LOG/20240305/1015"));
}

TEST_F(ADtekFamily, FilledSlotIsNotReadAgain)
{
    Poll();
    // Drops the first poll's requests, so an empty list proves that the second poll sent none.
    m_sent.clear();
    std::string out = Poll();
    EXPECT_TRUE(Sent(0x03).empty());
    EXPECT_TRUE(Printed(out, "======== /tmp/test/XML/ENV/20240305/1015 exist! ========\n"));
}
