// Native LOG records of micro-inverters and hybrid inverters: identity,
// value tags and their limits, Status and the off-line flag, and a full
// table in the record buffer.
#include "native_records.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

class LogXML : public NativeRecords {
protected:
    std::vector<std::string> Write(int i = 0)
    {
        m_cz->m_out.m_log_buf.Clear();
        EXPECT_EQ(m_cz->WriteLogXML(i), 1);
        return Records(m_cz->m_out.m_log_buf.Text());
    }
};

TEST_F(LogXML, RecordIdentityFromTheSerialText)
{
    struct Case {
        const char *sn;
        std::vector<std::string> heads;  // start tags, in order
    };
    const std::string date = "date=\"2024-03-05 10:15:00\" ";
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
        ASSERT_EQ(recs.size(), c.heads.size());
        for (size_t k = 0; k < recs.size(); ++k)
            EXPECT_EQ(recs[k], c.heads[k] + "<Status>1</Status></record>");
    }
}

TEST_F(LogXML, SingleChannelRecord)
{
    Device(0, "0000000112345678");
    m_cz->m_devices[0].m_FWVer = 105;
    MiPowerInfo &p = m_cz->m_mi_power;
    p.Temperature = 456;
    p.Ch2_EacH = 12, p.Ch2_EacL = 3456;  // the single channel's energy registers
    p.Ch1_EacH = 1, p.Ch1_EacL = 1, p.Total_EacH = 77, p.Total_EacL = 77;
    p.Total_Pac = 2500, p.Ch1_Pac = 11, p.Ch2_Pac = 22;
    p.Ch1_Vpv = 305, p.Ch1_Ipv = 812, p.Ch1_Ppv = 2480;
    p.Ch2_Vpv = 1, p.Ch2_Ipv = 1, p.Ch2_Ppv = 1;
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

TEST_F(LogXML, TwoChannelRecordsTakeTheirChannelsValues)
{
    Device(0, "0000000312345678");
    m_cz->m_devices[0].m_FWVer = 7;
    MiPowerInfo &p = m_cz->m_mi_power;
    p.Temperature = 312;
    p.Ch1_EacH = 1, p.Ch1_EacL = 50, p.Ch2_EacH = 2, p.Ch2_EacL = 5;
    p.Total_EacH = 9, p.Total_EacL = 9, p.Total_Pac = 9999, p.Total_Iac = 777;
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
    size_t from = rec.find("</ac_voltage>") + 13;
    return rec.substr(from, rec.find("<frequency>") - from);
}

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
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(CurrentTags(recs[0]), c.a);
        EXPECT_EQ(CurrentTags(recs[1]), c.b);
    }
}

TEST_F(LogXML, StatusErrorCodeAndOffLine)
{
    struct Case {
        const char *name;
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
    for (const char *sn : {"0000000112345678", "0000000312345678"}) {
        Device(0, sn);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(sn) + ": " + c.name);
            m_cz->m_loopflag = c.loopflag;
            m_cz->m_mi_power.Error_Code1 = c.code1;
            m_cz->m_mi_power.Error_Code2 = c.code2;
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

// ---- hybrid inverters ----------------------------------------------------------

class HybridLogXML : public LogXML {
protected:
    void SetUp() override
    {
        LogXML::SetUp();
        Fill();
    }
    // Entry 0 a hybrid inverter whose six reads all answered with these values.
    void Fill()
    {
        Device(0, HYBRID, 12);
        m_cz->m_loopflag = 0;
        m_cz->m_offline = 0;
        HybridRTInfo &r = m_cz->m_hy_rt;
        r = {412, 385, 377, 401, 352, 812, 2858, 348, 790, 2749, 231, 1204, -10, 229, 1733,
             -200, 512, 153, 3801, 42, 5607, 0, 2314, 12, 3456, 3, 1207, 8, 999, 5, 4321, 1,
             17, 12, 3, 0, 0, 0, 0x1111, 0x2222, 0x3333, 0x1C17, 0x0265, 0, 87, 600, 599,
             784, 0, 0};
        m_cz->m_hy_bms = {5124, 1530, 86, 31, 212, 0x11, 0x0102, 16, 5, 3342, 3311, 9600};
        m_cz->m_hy_rs = {5, 22, 30, 6, 15, 2, 3, 50, 460, 548, 20, 35, 602, 615, 46};
        m_cz->m_hy_rrs = {1, 30, 28, 15, 215, 9, 40};
        m_cz->m_hy_id = {1, 0x21, 3, 0x1234, 0x5678, 2023, 4, 21, 0x0110, 0x0203, 7, 0x0105,
                         7, 0x0201};
    }
    // The tags of the one record written, between its start tag and "</record>".
    std::string Body()
    {
        std::vector<std::string> recs = Write();
        EXPECT_EQ(recs.size(), 1u);
        if (recs.size() != 1)
            return "";
        const std::string &r = recs[0];
        return r.substr(r.find('>') + 1, r.size() - r.find('>') - 1 - 9);
    }
    static constexpr const char *HYBRID = "00000C0312345678";
};

TEST_F(HybridLogXML, RecordOfAHybridThatAnswered)
{
    std::vector<std::string> recs = Write();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(
        recs[0],
        "<record dev_id=\"13207329855096\" date=\"2024-03-05 10:15:00\" sn=\"00000C0312345678\">"
        "<dc_power>5.607</dc_power><dc_power_1>2.858</dc_power_1><dc_power_2>2.749</dc_power_2>"
        "<dcv_1>352</dcv_1><dcv_2>348</dcv_2><dc_voltage>350.0</dc_voltage>"
        "<dci_1>8.12</dci_1><dci_2>7.90</dci_2><dc_current>1602</dc_current>"
        "<ac_power_A>-0.010</ac_power_A><ac_power>-0.010</ac_power>"
        "<acv_AN>231</acv_AN><ac_voltage>231</ac_voltage><aci_A>12.04</aci_A>"
        "<ac_current>12.04</ac_current><total_KWH>1234.56</total_KWH><soc>87</soc>"
        "<Inv_Temp>41.2</Inv_Temp><PV1_Temp>38.5</PV1_Temp><PV2_Temp>37.7</PV2_Temp>"
        "<DD_Temp>40.1</DD_Temp><VGrid_A>229</VGrid_A><IGrid_A>17.33</IGrid_A>"
        "<PGrid_A>-0.200</PGrid_A><VBattery>51.2</VBattery><IBattery>15.3</IBattery>"
        "<PBattery>0.784</PBattery><Vbus>380.1</Vbus><Ibus>4.2</Ibus>"
        "<Pbat_Total>312.07</Pbat_Total><Pload_Total>809.99</Pload_Total>"
        "<GridFeed_Total>543.21</GridFeed_Total><GridCharge_Total>100.17</GridCharge_Total>"
        "<ExtPower>1.200</ExtPower><Sys_State>3</Sys_State><Hybrid_Icon>40180759</Hybrid_Icon>"
        "<Error_Code>0</Error_Code><Inverterfrequency>60.0</Inverterfrequency>"
        "<frequency>59.9</frequency><Status>0</Status>"
        "<BMS_Voltage>51.24</BMS_Voltage><BMS_Current>15.30</BMS_Current><BMS_SOC>86</BMS_SOC>"
        "<BMS_Max_Temp>31</BMS_Max_Temp><BMS_CycleCount>212</BMS_CycleCount>"
        "<BMS_Status>17</BMS_Status><BMS_Error>258</BMS_Error><BMS_ModuleNo>16</BMS_ModuleNo>"
        "<BMS_Info>5</BMS_Info><BMS_MaxCell>3.342</BMS_MaxCell><BMS_MinCell>3.311</BMS_MinCell>"
        "<BMS_BaudRate>9600</BMS_BaudRate><InverterMode>5</InverterMode><StarHour>22</StarHour>"
        "<StarMin>30</StarMin><EndHour>6</EndHour><EndMin>15</EndMin>"
        "<Multi_Module>2</Multi_Module><Battery_Type>3</Battery_Type>"
        "<ChargeCurrent>50</ChargeCurrent><BatShutdownVolt>46.0</BatShutdownVolt>"
        "<BatFloatingVolt>54.8</BatFloatingVolt><BatReservePercent>20</BatReservePercent>"
        "<Q_Value>9</Q_Value><StartFrequency>60.2</StartFrequency>"
        "<EndFrequency>61.5</EndFrequency><FeedInPower>4.600</FeedInPower>"
        "<Grid_Voltage>1</Grid_Voltage><Model>3</Model><HWver>33</HWver>"
        "<Product_Y>2023</Product_Y><Product_M>04</Product_M><Product_D>21</Product_D>"
        "<Ver_HW>272</Ver_HW><Ver_FW>515</Ver_FW><Ver_EE>7</Ver_EE><DisplayVer>261</DisplayVer>"
        "<SystemFlag>7</SystemFlag><Rule_Flag>513</Rule_Flag><ChargeSetting>1</ChargeSetting>"
        "<ChargePower>3.000</ChargePower><DischargePower>2.800</DischargePower>"
        "<RampRate>15</RampRate><Degree>215</Degree><AC_Coupling_Power>40</AC_Coupling_Power>"
        "<PeakShavingPower>3.500</PeakShavingPower></record>");
    EXPECT_EQ(m_cz->m_offline, 0);
}

TEST_F(HybridLogXML, ValuesBeyondTheirLimitsAreLeftOut)
{
    HybridRTInfo &r = m_cz->m_hy_rt;
    struct Case {
        const char *name;
        std::function<void()> set;  // changes r
        std::vector<std::string> present, absent;
    } cases[] = {
        {"PV1 10000", [&] { r.PV1_Voltage = 10000; r.PV2_Voltage = 348; },
         {"<dc_power_2>2.749</dc_power_2><dcv_2>348</dcv_2><dc_voltage>5174.0</dc_voltage>"},
         {"<dcv_1>"}},
        {"sum 20000", [&] { r.PV1_Voltage = 9999; r.PV2_Voltage = 10001; },
         {"<dcv_1>9999</dcv_1>"}, {"<dcv_2>", "<dc_voltage>"}},
        {"sum 19999", [&] { r.PV1_Voltage = 9999; r.PV2_Voltage = 10000; },
         {"<dcv_1>9999</dcv_1><dc_voltage>9999.5</dc_voltage>"}, {"<dcv_2>"}},
        {"load voltage", [&] { r.Load_Voltage = 10000; }, {"<ac_power>-0.010</ac_power><aci_A>"},
         {"<acv_AN>", "<ac_voltage>"}},
        {"state of charge", [&] { r.Battery_SOC = 10000; }, {"<total_KWH>1234.56</total_KWH><Inv_Temp>"},
         {"<soc>"}},
        {"frequencies", [&] { r.Invert_Frequency = 10000; r.Grid_Frequency = 65535; },
         {"<Error_Code>0</Error_Code><Status>"}, {"<Inverterfrequency>", "<frequency>"}},
        {"frequencies below", [&] { r.Invert_Frequency = 9999; r.Grid_Frequency = 9999; },
         {"<Inverterfrequency>999.9</Inverterfrequency><frequency>999.9</frequency>"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fill();
        c.set();
        std::string body = Body();
        for (const std::string &t : c.present)
            EXPECT_NE(body.find(t), std::string::npos) << t;
        for (const std::string &t : c.absent)
            EXPECT_EQ(body.find(t), std::string::npos) << t;
    }
}

// The error words decide whatever failed; all six reads failed is off line.
TEST_F(HybridLogXML, StatusAndOffLine)
{
    HybridRTInfo &r = m_cz->m_hy_rt;
    struct Case {
        int loopflag;
        int HybridRTInfo::*word;  // set to 0x0020, or null
        const char *status;
        int offline_after;  // from 1 before the record
        bool values;
    } cases[] = {
        {0, nullptr, "0", 0, true},
        {6, nullptr, "1", 1, false},
        {3, nullptr, "0", 0, false},
        {1, nullptr, "0", 0, false},
        {0, &HybridRTInfo::Error_Code, "2", 1, true},
        {6, &HybridRTInfo::PV_Inv_Error_COD3_Record, "2", 1, false},
        {6, &HybridRTInfo::DD_Error_COD2_Record, "2", 1, false},  // a bit without a code
        {2, &HybridRTInfo::PV_Inv_Error_COD1_Record, "2", 1, false},
        {0, &HybridRTInfo::PV_Inv_Error_COD2_Record, "2", 1, true},
        {0, &HybridRTInfo::DD_Error_COD_Record, "2", 1, true},
        // The words that are not records do not count.
        {6, &HybridRTInfo::PV_Inv_Error_COD1, "1", 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.loopflag) + " " + c.status);
        Fill();
        r.PV_Inv_Error_COD1 = 0;
        if (c.word != nullptr)
            r.*c.word = 0x0020;
        m_cz->m_loopflag = c.loopflag;
        m_cz->m_offline = 1;
        std::string body = Body();
        std::string status = std::string("<Status>") + c.status + "</Status>";
        if (c.values) {
            EXPECT_EQ(body.compare(0, 10, "<dc_power>"), 0);
            EXPECT_NE(body.find(status + "<BMS_Voltage>"), std::string::npos);
        } else {
            EXPECT_EQ(body, status);
        }
        EXPECT_EQ(m_cz->m_offline, c.offline_after);
    }
}

// A plant of 253 two-channel MIs with every register at its largest value:
// every record of the cycle reaches the slot file, none is cut.
TEST_F(LogXML, FullTableOfTwoChannelMicroInvertersLosesNothing)
{
    MakeDirs("/tmp/test/XML/LOG/20240305");
    strcpy(m_cz->m_out.m_paths.m_log_path, "/tmp/test/XML/LOG/20240305");
    m_cz->SetLogXML();
    EXPECT_STREQ(m_cz->m_out.m_log_file, "/tmp/test/XML/LOG/20240305/1015");
    static_assert(sizeof(MiPowerInfo) % sizeof(int) == 0, "the power block holds ints only");
    int *fields = reinterpret_cast<int *>(&m_cz->m_mi_power);
    for (size_t k = 0; k < sizeof(MiPowerInfo) / sizeof(int); ++k)
        fields[k] = 65535;
    m_cz->m_out.m_log_buf.Clear();
    for (int i = 0; i < DEVICE_COUNT; ++i) {
        char sn[SN_TEXT];
        snprintf(sn, sizeof sn, "FFFF%04XFFFF%04X", 0xFFFF, i);
        Device(i, sn);
        m_cz->m_devices[i].m_FWVer = 0x7FFFFFFF;
        m_cz->WriteLogXML(i);
    }
    EXPECT_LT(m_cz->m_out.m_log_buf.Length(), m_cz->m_out.m_log_buf.Size());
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

namespace {

// 253 hybrid inverters with the longest record each can have: every record
// reaches the slot file whole, and the icon word with bit 31 set is its
// 32-bit value.
TEST_F(HybridLogXML, FullTableOfHybridsLosesNothing)
{
    MakeDirs("/tmp/test/XML/LOG/20240305");
    strcpy(m_cz->m_out.m_paths.m_log_path, "/tmp/test/XML/LOG/20240305");
    m_cz->SetLogXML();
    auto fill = [](void *block, size_t size, int value) {
        int *f = static_cast<int *>(block);
        for (size_t k = 0; k < size / sizeof(int); ++k)
            f[k] = value;
    };
    HybridRTInfo &r = m_cz->m_hy_rt;
    fill(&r, sizeof r, 65535);
    fill(&m_cz->m_hy_bms, sizeof m_cz->m_hy_bms, 65535);
    fill(&m_cz->m_hy_rs, sizeof m_cz->m_hy_rs, 65535);
    fill(&m_cz->m_hy_rrs, sizeof m_cz->m_hy_rrs, 65535);
    fill(&m_cz->m_hy_id, sizeof m_cz->m_hy_id, 65535);
    r.Load_Power = r.Grid_Power = r.PBat = -32768;
    // Just inside every limit.
    r.PV1_Voltage = r.PV2_Voltage = r.Load_Voltage = r.Battery_SOC = 9999;
    r.Invert_Frequency = r.Grid_Frequency = 9999;
    r.Error_Code = 0;
    m_cz->m_out.m_log_buf.Clear();
    size_t longest = 0;
    for (int i = 0; i < DEVICE_COUNT; ++i) {
        char sn[SN_TEXT];
        snprintf(sn, sizeof sn, "FFFFFFFFFFFF%04X", i);
        Device(i, sn, 0xFFFF);
        size_t before = m_cz->m_out.m_log_buf.Length();
        m_cz->WriteLogXML(i);
        longest = std::max(longest, m_cz->m_out.m_log_buf.Length() - before);
    }
    EXPECT_LE(longest, (size_t)DEVICE_RECORD_ROOM);
    EXPECT_EQ(m_cz->SaveLogXML(true, true), 1);
    std::string slot = Read("/tmp/test/XML/LOG/20240305/1015");
    std::vector<std::string> recs = Records(slot);
    ASSERT_EQ(recs.size(), (size_t)DEVICE_COUNT);
    for (size_t k = 0; k < recs.size(); ++k) {
        EXPECT_NE(recs[k].find("<Hybrid_Icon>4294967295</Hybrid_Icon>"), std::string::npos) << k;
        EXPECT_NE(recs[k].find("<PeakShavingPower>6553.500</PeakShavingPower></record>"),
                  std::string::npos)
            << k;
    }
    EXPECT_EQ(slot.size() % 3, 0u);
}

}  // namespace
