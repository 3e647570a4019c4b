// uci options through the stand-in, and the dlsetting copy of a family.
#include "services/services.h"

#include "sandbox.h"

#include <cstring>

namespace {

class UciTest : public Sandbox {
protected:
    static DLConfig Fresh(int port)
    {
        DLConfig cfg;
        memset(&cfg, 0, sizeof cfg);
        cfg.m_com_port = port;
        return cfg;
    }
};

}  // namespace

TEST_F(UciTest, GetReturnsTheFirstLineBounded)
{
    Dlsetting("\toption sms_server 'logger.example.net'\n\toption sample_time '15'");
    char buf[8];
    EXPECT_EQ(UciGet("dlsetting.@sms[0].sms_server", buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "logger.");
    int value = -1;
    EXPECT_EQ(UciGetInt("dlsetting.@sms[0].sample_time", &value), 1);
    EXPECT_EQ(value, 15);
    EXPECT_EQ(UciGetInt("dlsetting.@sms[0].sms_server", &value), 0);  // not a number
    EXPECT_EQ(UciGetInt("dlsetting.@sms[0].missing", &value), 0);
    EXPECT_EQ(value, 15);
    SetToolPath("/nonexistent");
    EXPECT_EQ(UciGetInt("dlsetting.@sms[0].sample_time", &value), -1);
}

TEST_F(UciTest, NativeFamilyOnPortTwo)
{
    Dlsetting("\toption sms_server 'logger.example.net'\n\toption sms_port '8080'\n"
              "\toption sample_time '5'\n\toption delay_time_1 '300000'\n"
              "\toption delay_time_2 '700000'",
              "\toption com1_baud '115200'\n\toption com2_baud '9600'\n"
              "\toption com2_data_bits '8'\n\toption com2_parity 'Even'\n"
              "\toption com2_stop_bits '2'");
    DLConfig cfg = Fresh(2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetDLConfig(cfg, true), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(cfg.m_sms_server, "logger.example.net");
    EXPECT_EQ(cfg.m_sms_port, 8080);
    EXPECT_EQ(cfg.m_sample_time, 5);
    EXPECT_EQ(cfg.m_delay_time_1, 300000);
    EXPECT_EQ(cfg.m_delay_time_2, 700000);
    EXPECT_EQ(cfg.m_baud, 9600);  // com2, not com1
    EXPECT_EQ(cfg.m_data_bits, 8);
    EXPECT_STREQ(cfg.m_parity, "Even");
    EXPECT_EQ(cfg.m_stop_bits, 2);
    EXPECT_EQ(out, "#### GetDLConfig Start ####\nSMS Server = logger.example.net\n"
                   "SMS Port = 8080\nSample time (Min.) = 5\nMI delay time (us.) = 300000\n"
                   "Hybrid delay time (us.) = 700000\nBaud rate = 9600\nData bits = 8\n"
                   "Parity = Even\nStop bits = 2\n##### GetDLConfig End #####\n");
}

TEST_F(UciTest, OtherFamiliesSkipTheSecondDelay)
{
    Dlsetting("\toption delay_time_1 '250000'\n\toption delay_time_2 '999'");
    DLConfig cfg = Fresh(1);
    cfg.m_delay_time_2 = 42;
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetDLConfig(cfg, false), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(cfg.m_delay_time_1, 250000);
    EXPECT_EQ(cfg.m_delay_time_2, 42);
    EXPECT_NE(out.find("Delay time (us.) = 250000\n"), std::string::npos);
    EXPECT_EQ(out.find("Hybrid"), std::string::npos);
}

TEST_F(UciTest, MissingOrEmptyOptionsKeepTheirFields)
{
    Dlsetting("\toption sms_server ''\n\toption sample_time '10'",
              "\toption com1_baud '19200'\n\toption com1_parity ''");
    DLConfig cfg = Fresh(1);
    strcpy(cfg.m_sms_server, "kept.example");
    strcpy(cfg.m_parity, "Odd");
    cfg.m_sms_port = 77;
    cfg.m_data_bits = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetDLConfig(cfg, true), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(cfg.m_sms_server, "kept.example");
    EXPECT_EQ(cfg.m_sms_port, 77);   // not the sample time read after it
    EXPECT_EQ(cfg.m_sample_time, 10);
    EXPECT_EQ(cfg.m_data_bits, 7);   // not the baud rate read before it
    EXPECT_EQ(cfg.m_baud, 19200);
    EXPECT_STREQ(cfg.m_parity, "Odd");
}

TEST_F(UciTest, ParityTextsAreKeptAsRead)
{
    for (const char *text : {"Even", "None", "odd", "Odd"}) {
        Dlsetting("", std::string("\toption com3_parity '") + text + "'");
        DLConfig cfg = Fresh(3);
        testing::internal::CaptureStdout();
        GetDLConfig(cfg, false);
        testing::internal::GetCapturedStdout();
        EXPECT_STREQ(cfg.m_parity, text);
    }
    // Longer than its 8-byte field: cut, never written past it.
    Dlsetting("", "\toption com3_parity 'EvenParityPlease'");
    DLConfig cfg = Fresh(3);
    testing::internal::CaptureStdout();
    GetDLConfig(cfg, false);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(cfg.m_parity, "EvenPar");
}

TEST_F(UciTest, ToolMissingStopsAtTheFirstOption)
{
    DLConfig cfg = Fresh(1);
    cfg.m_baud = 4800;
    SetToolPath("/nonexistent");
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetDLConfig(cfg, true), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "#### GetDLConfig Start ####\npopen fail!\n");
    EXPECT_EQ(cfg.m_baud, 4800);

    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckConfig(cfg), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "#### CheckConfig start ####\npopen fail!\npopen fail!\n#### CheckConfig end ####\n");
}

TEST_F(UciTest, CheckConfigTakesChangedValues)
{
    Dlsetting("\toption sample_time '5'\n\toption delay_time '400000'\n"
              "\toption delay_time_1 '100000'");
    DLConfig cfg = Fresh(1);
    cfg.m_sample_time = 10;
    cfg.m_delay_time_1 = 100000;
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckConfig(cfg), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(cfg.m_sample_time, 5);
    EXPECT_EQ(cfg.m_delay_time_1, 400000);
    EXPECT_NE(out.find("tmp sample_time = 5\ntmp delay_time = 400000\n"), std::string::npos);
}

TEST_F(UciTest, MacAddressIntoTheIdentityRecord)
{
    Write("/etc/config/network",
          "config device 'lan_dev'\n\toption macaddr '00:1A:2B:3C:4D:5E'\n");
    memset(g_dlData, 0xAA, sizeof g_dlData);
    testing::internal::CaptureStdout();
    GetMAC();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "MAC = 00:1A:2B:3C:4D:5E\n");
    EXPECT_STREQ((const char *)g_dlData, "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(g_dlData[DLDATA_PLCID], 0xAA);  // nothing past the 18 bytes
}
