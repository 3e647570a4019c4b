// Native LOG records of micro-inverters: identity, value tags, Status and
// the off-line flag, and a full table in the record buffer.
#include "native_records.h"

namespace {

class LogXML : public NativeRecords {
protected:
    std::vector<std::string> Write(int i = 0)
    {
        m_cz->m_log_buf.Clear();
        EXPECT_EQ(m_cz->WriteLogXML(i), 1);
        return Records(m_cz->m_log_buf.Text());
    }
};

// dev_id is the hexadecimal reading of the serial text from character 5 on. For a two-channel
// model the letter A or B stands in for character 5 in that reading, while in sn it replaces
// character 1. So 0000000312345678 gives 0xA00312345678 = 175935050765944 for channel A and
// 0xB00312345678 = 193527236810360 for channel B.
TEST_F(LogXML, RecordIdentityFromTheSerialText)
{
    struct Case {
        const char *sn;
        std::vector<std::string> heads;  // start tags, in order
    };
    const std::string date = "date=\"2024-03-05 10:15:00\" ";
    // Digits missing after a stop are not made up with zeros: with Z as character 15 the reading
    // is A003123456, ten digits, and 0xA003123456 = 687246292054. With G as character 5 nothing at
    // all is read, so the id is 0 although readable digits follow, and the entry gives one record
    // with its sn unchanged.
    const Case cases[] = {
        {"0000000312345678",
         {"<record dev_id=\"175935050765944\" " + date + "sn=\"A000000312345678\">",
          "<record dev_id=\"193527236810360\" " + date + "sn=\"B000000312345678\">"}},
        {"0000000112345678", {"<record dev_id=\"4600387192\" " + date + "sn=\"0000000112345678\">"}},
        // Characters 5 to 8 hexadecimal: 000A is a two-channel model.
        {"0000000A12345678",
         {"<record dev_id=\"175965115537016\" " + date + "sn=\"A000000A12345678\">",
          "<record dev_id=\"193557301581432\" " + date + "sn=\"B000000A12345678\">"}},
        // The readings stop at the first character that is not hexadecimal.
        {"0000G00312345678", {"<record dev_id=\"0\" " + date + "sn=\"0000G00312345678\">"}},
        {"00000003123456Z8",
         {"<record dev_id=\"687246292054\" " + date + "sn=\"A0000003123456Z8\">",
          "<record dev_id=\"755965768790\" " + date + "sn=\"B0000003123456Z8\">"}},
        // Short texts are read up to their end and no further.
        {"00000003",
         {"<record dev_id=\"40963\" " + date + "sn=\"A0000003\">",
          "<record dev_id=\"45059\" " + date + "sn=\"B0000003\">"}},
        {"0000", {"<record dev_id=\"0\" " + date + "sn=\"0000\">"}},
    };
    m_cz->m_loopflag = 1;  // records without value tags
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sn);
        Device(0, c.sn);
        std::vector<std::string> recs = Write();
        // This has to end the test on a mismatch, because the loop below uses the record's
        // position as an index into c.heads.
        ASSERT_EQ(recs.size(), c.heads.size());
        for (size_t k = 0; k < recs.size(); ++k)
            EXPECT_EQ(recs[k], c.heads[k] + "<Status>1</Status></record>");
    }
}

// A single-channel record takes its energy from the Ch2 registers, AC power and current from the
// totals, and the DC values from channel 1. The registers it must not use hold other numbers, so a
// mix-up shows in the text. Energy is the high word times 100 plus the low word over 100: 12 and
// 3456 give 1200 + 34.56 = 1234.560.
TEST_F(LogXML, SingleChannelRecord)
{
    Device(0, "0000000112345678");
    m_cz->m_devices[0].m_FWVer = 105;
    MiPowerInfo &p = m_cz->m_mi_power;
    p.Temperature = 456;
    p.Ch2_EacH = 12, p.Ch2_EacL = 3456;  // the single channel's energy registers
    p.Ch1_EacH = 1, p.Ch1_EacL = 1, p.Total_EacH = 77, p.Total_EacL = 77;
    // Power registers count tenths of a watt and the record prints kilowatts, so 2500 becomes
    // 0.250.
    p.Total_Pac = 2500, p.Ch1_Pac = 11, p.Ch2_Pac = 22;
    p.Ch1_Vpv = 305, p.Ch1_Ipv = 812, p.Ch1_Ppv = 2480;
    p.Ch2_Vpv = 1, p.Ch2_Ipv = 1, p.Ch2_Ppv = 1;
    // Three different scales: Vac 2301 / 10 = 230.1, Total_Iac 1087 / 1000 = 1.087 and Fac 6001 /
    // 100 = 60.01.
    p.Vac = 2301, p.Total_Iac = 1087, p.Fac = 6001;
    EXPECT_EQ(Write(), std::vector<std::string>{
                           "<record dev_id=\"4600387192\" date=\"2024-03-05 10:15:00\" "
                           "sn=\"0000000112345678\"><Inv_Temp>45.6</Inv_Temp>"
                           "<total_KWH>1234.560</total_KWH><ac_power_A>0.250</ac_power_A>"
                           "<ac_power>0.250</ac_power><dcv_1>30.5</dcv_1>"
                           "<dc_voltage>30.5</dc_voltage><dci_1>8.12</dci_1>"
                           "<dc_current>8.12</dc_current><dc_power>0.248</dc_power>"
                           "<dc_power_1>0.248</dc_power_1><acv_AN>230.1</acv_AN>"
                           "<ac_voltage>230.1</ac_voltage><aci_A>1.087</aci_A>"
                           "<ac_current>1.087</ac_current><frequency>60.01</frequency>"
                           "<Ver_MI>105</Ver_MI><Error_Code>0</Error_Code><Status>0</Status>"
                           "</record>"});
}

// One power block yields both records. Energy, power and DC values come from the record's own
// channel, while temperature, AC voltage and frequency are the same in both. The totals are set to
// numbers that would stand out (9, 9999, 777) and must appear in neither record.
TEST_F(LogXML, TwoChannelRecordsTakeTheirChannelsValues)
{
    Device(0, "0000000312345678");
    m_cz->m_devices[0].m_FWVer = 7;
    MiPowerInfo &p = m_cz->m_mi_power;
    p.Temperature = 312;
    p.Ch1_EacH = 1, p.Ch1_EacL = 50, p.Ch2_EacH = 2, p.Ch2_EacL = 5;
    p.Total_EacH = 9, p.Total_EacL = 9, p.Total_Pac = 9999, p.Total_Iac = 777;
    // The current of a channel is worked out as its power over the AC voltage. Both count in
    // tenths, so the factor cancels: 1500 / 2400 = 0.625 for A and 1400 / 2400 = 0.583 for B.
    p.Ch1_Pac = 1500, p.Ch2_Pac = 1400;
    p.Ch1_Vpv = 300, p.Ch2_Vpv = 310, p.Ch1_Ipv = 500, p.Ch2_Ipv = 450;
    p.Ch1_Ppv = 1510, p.Ch2_Ppv = 1410;
    p.Vac = 2400, p.Fac = 5000;
    EXPECT_EQ(Write(), (std::vector<std::string>{
                           "<record dev_id=\"175935050765944\" date=\"2024-03-05 10:15:00\" "
                           "sn=\"A000000312345678\"><Inv_Temp>31.2</Inv_Temp>"
                           "<total_KWH>100.500</total_KWH><ac_power_A>0.150</ac_power_A>"
                           "<ac_power>0.150</ac_power><dcv_1>30.0</dcv_1>"
                           "<dc_voltage>30.0</dc_voltage><dci_1>5.00</dci_1>"
                           "<dc_current>5.00</dc_current><dc_power>0.151</dc_power>"
                           "<dc_power_1>0.151</dc_power_1><acv_AN>240.0</acv_AN>"
                           "<ac_voltage>240.0</ac_voltage><aci_A>0.625</aci_A>"
                           "<ac_current>0.625</ac_current><frequency>50.00</frequency>"
                           "<Ver_MI>7</Ver_MI><Error_Code>0</Error_Code><Status>0</Status>"
                           "</record>",
                           "<record dev_id=\"193527236810360\" date=\"2024-03-05 10:15:00\" "
                           "sn=\"B000000312345678\"><Inv_Temp>31.2</Inv_Temp>"
                           "<total_KWH>200.050</total_KWH><ac_power_A>0.140</ac_power_A>"
                           "<ac_power>0.140</ac_power><dcv_1>31.0</dcv_1>"
                           "<dc_voltage>31.0</dc_voltage><dci_1>4.50</dci_1>"
                           "<dc_current>4.50</dc_current><dc_power>0.141</dc_power>"
                           "<dc_power_1>0.141</dc_power_1><acv_AN>240.0</acv_AN>"
                           "<ac_voltage>240.0</ac_voltage><aci_A>0.583</aci_A>"
                           "<ac_current>0.583</ac_current><frequency>50.00</frequency>"
                           "<Ver_MI>7</Ver_MI><Error_Code>0</Error_Code><Status>0</Status>"
                           "</record>"}));
}

// The text between <acv_AN>..</ac_voltage> and <frequency>: the current tags.
std::string CurrentTags(const std::string &rec)
{
    // 13 is the length of </ac_voltage>, so the text starts right after that tag. Both tags have
    // to be in the record; when the current is left out they touch, and the result is empty.
    size_t from = rec.find("</ac_voltage>") + 13;
    return rec.substr(from, rec.find("<frequency>") - from);
}

// Channel power over voltage has three outcomes. A voltage of 0 prints a bare 0 without decimals,
// a quotient below 10000 prints with three decimals, and one of 10000 or more drops both tags.
// With Vac 2, 30000 / 2 = 15000 is left out; with Vac 1 the two channels sit on either side of the
// edge, 9999 and 10000.
TEST_F(LogXML, ChannelCurrentRule)
{
    struct Case {
        int vac, ch1_pac, ch2_pac;
        const char *a, *b;
    };
    const Case cases[] = {
        {0, 1500, 1400, "<aci_A>0</aci_A><ac_current>0</ac_current>",
         "<aci_A>0</aci_A><ac_current>0</ac_current>"},
        {2, 10, 30000, "<aci_A>5.000</aci_A><ac_current>5.000</ac_current>", ""},
        {1, 9999, 10000, "<aci_A>9999.000</aci_A><ac_current>9999.000</ac_current>", ""},
        {2300, 4600, 0, "<aci_A>2.000</aci_A><ac_current>2.000</ac_current>",
         "<aci_A>0.000</aci_A><ac_current>0.000</ac_current>"},
    };
    Device(0, "0000000312345678");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vac);
        m_cz->m_mi_power.Vac = c.vac;
        m_cz->m_mi_power.Ch1_Pac = c.ch1_pac;
        m_cz->m_mi_power.Ch2_Pac = c.ch2_pac;
        m_cz->m_mi_power.Total_Iac = 1234;  // never used by a channel record
        std::vector<std::string> recs = Write();
        // Leaving out the current tags must not cost the record itself, so two are expected
        // whatever the quotient.
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(CurrentTags(recs[0]), c.a);
        EXPECT_EQ(CurrentTags(recs[1]), c.b);
    }
}

// An error word gives Status 2 and leaves m_offline as it was, which is why one error case starts
// from 1 and the other from 0. A failed power read sets the flag, and an answer without an error
// clears it.
TEST_F(LogXML, StatusErrorCodeAndOffLine)
{
    struct Case {
        const char *name;
        // 0 when the power block was read, 1 when that read failed, 10 when the identification was
        // read in its place. With 1 and 10 the value tags, Error_Code among them, are left out.
        int loopflag, code1, code2, offline_before;
        bool values;
        const char *error_code;  // the Error_Code tag, when values are written
        const char *status;
        int offline_after;
    };
    const Case cases[] = {
        {"answered, no error", 0, 0, 0, 1, true, "<Error_Code>0</Error_Code>", "<Status>0</Status>", 0},
        {"first word wins", 0, 0x0004, 0x0010, 1, true, "<Error_Code>4</Error_Code>",
         "<Status>2</Status>", 1},
        {"second word when the first is 0", 0, 0, 0x0010, 0, true,
         "<Error_Code>16</Error_Code>", "<Status>2</Status>", 0},
        {"power read failed: off line, words not consulted", 1, 0x0004, 0, 0, false, "",
         "<Status>1</Status>", 1},
        {"identification read instead of power", 10, 0x0004, 0, 1, false, "",
         "<Status>0</Status>", 0},
    };
    // One serial for each kind of micro-inverter: the two records of a two-channel entry share the
    // error words and have to end alike.
    for (const char *sn : {"0000000112345678", "0000000312345678"}) {
        Device(0, sn);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(sn) + ": " + c.name);
            m_cz->m_loopflag = c.loopflag;
            m_cz->m_mi_power.Error_Code1 = c.code1;
            m_cz->m_mi_power.Error_Code2 = c.code2;
            // WriteLogXML changes m_offline, so the start value is set again for each case;
            // otherwise the outcome of one case would decide the next.
            m_cz->m_offline = c.offline_before;
            std::vector<std::string> recs = Write();
            ASSERT_FALSE(recs.empty());
            for (const std::string &r : recs) {
                EXPECT_EQ(r.find("<Inv_Temp>") != std::string::npos, c.values);
                if (c.values)
                    EXPECT_NE(r.find(std::string(c.error_code) + c.status + "</record>"),
                              std::string::npos);
                else
                    EXPECT_EQ(r.substr(r.find('>') + 1), std::string(c.status) + "</record>");
            }
            EXPECT_EQ(m_cz->m_offline, c.offline_after);
        }
    }
}

TEST_F(LogXML, HybridRecordsAreNotWrittenByTheMicroInverterWriter)
{
    Device(0, "0000000312345678", 12);
    EXPECT_TRUE(Write().empty());
}

// A plant of 253 two-channel MIs with every register at its largest value:
// every record of the cycle reaches the slot file, none is cut.
TEST_F(LogXML, FullTableOfTwoChannelMicroInvertersLosesNothing)
{
    MakeDirs("/tmp/test/XML/LOG/20240305");
    strcpy(m_cz->m_paths.m_log_path, "/tmp/test/XML/LOG/20240305");
    m_cz->SetLogXML();
    EXPECT_STREQ(m_cz->m_log_file, "/tmp/test/XML/LOG/20240305/1015");
    static_assert(sizeof(MiPowerInfo) % sizeof(int) == 0, "the power block holds ints only");
    int *fields = reinterpret_cast<int *>(&m_cz->m_mi_power);
    for (size_t k = 0; k < sizeof(MiPowerInfo) / sizeof(int); ++k)
        fields[k] = 65535;
    m_cz->m_log_buf.Clear();
    for (int i = 0; i < DEVICE_COUNT; ++i) {
        char sn[SN_TEXT];
        snprintf(sn, sizeof sn, "FFFF%04XFFFF%04X", 0xFFFF, i);
        Device(i, sn);
        m_cz->m_devices[i].m_FWVer = 0x7FFFFFFF;
        m_cz->WriteLogXML(i);
    }
    EXPECT_LT(m_cz->m_log_buf.Length(), m_cz->m_log_buf.Size());
    EXPECT_EQ(m_cz->SaveLogXML(true, true), 1);
    std::string slot = Read("/tmp/test/XML/LOG/20240305/1015");
    std::vector<std::string> recs = Records(slot);
    ASSERT_EQ(recs.size(), 2u * DEVICE_COUNT);
    for (size_t k = 0; k < recs.size(); ++k) {
        char sn[SN_TEXT + 8];  // room for any %04X, or -Os warns of truncation
        snprintf(sn, sizeof sn, "%cFFFFFFFFFFF%04X", k % 2 == 0 ? 'A' : 'B', (unsigned)(k / 2));
        EXPECT_NE(recs[k].find(std::string("sn=\"") + sn + "\""), std::string::npos) << k;
        EXPECT_NE(recs[k].find("<Status>2</Status></record>"), std::string::npos) << k;
    }
    EXPECT_EQ(slot.compare(0, 9, "<records>"), 0);
    EXPECT_NE(slot.find("</records>", slot.size() - 12), std::string::npos);
    EXPECT_EQ(slot.size() % 3, 0u);
}

}  // namespace
