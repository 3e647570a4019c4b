// uci options through the stand-in, and the dlsetting copy of a family.
#include "services/services.h"

#include "sandbox.h"

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

class UciTest : public Sandbox {
protected:
    static DLConfig Fresh(int port)
    {
        DLConfig cfg;
        // Clears padding as well as fields, which the memcmp of two configs in a later test
        // depends on; it also makes a field that no read has touched show up as 0.
        memset(&cfg, 0, sizeof cfg);
        cfg.m_com_port = port;
        return cfg;
    }
};

}  // namespace

TEST_F(UciTest, GetReturnsTheFirstLineBounded)
{
    Dlsetting("\toption sms_server 'logger.example.net'\n\toption sample_time '15'");
    // Eight bytes hold seven characters and the terminator, so "logger.example.net" is cut to
    // "logger." and the result is the stored length, not the full one.
    char buf[8];
    EXPECT_EQ(UciGet("dlsetting.@sms[0].sms_server", buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "logger.");
    int value = -1;
    EXPECT_EQ(UciGetInt("dlsetting.@sms[0].sample_time", &value), 1);
    EXPECT_EQ(value, 15);
    // UciGetInt tells three cases apart: 1 for a number, 0 for text or a missing option, -1 when
    // the tool cannot be run. The 15 read before stays in value through both zeros.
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
    // The whole output is compared, so order and wording are fixed. The true argument gives
    // separate MI and Hybrid delay lines; with false there is one line, "Delay time (us.)".
    EXPECT_EQ(out, "#### GetDLConfig Start ####\nSMS Server = logger.example.net\n"
                   "SMS Port = 8080\nSample time (Min.) = 5\nMI delay time (us.) = 300000\n"
                   "Hybrid delay time (us.) = 700000\nBaud rate = 9600\nData bits = 8\n"
                   "Parity = Even\nStop bits = 2\n##### GetDLConfig End #####\n");
}

TEST_F(UciTest, OtherFamiliesSkipTheSecondDelay)
{
    Dlsetting("\toption delay_time_1 '250000'\n\toption delay_time_2 '999'");
    DLConfig cfg = Fresh(1);
    // 42 is not in the file, where the option says 999: if it survives, the second delay was not
    // read.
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
    // Fields start with values that the file does not hold, so an empty or missing option that
    // cleared its field, or passed on a neighbouring number, would be noticed.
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
        // The file is rewritten on each pass with a single option, and "odd" and "Odd" must stay
        // different: no change of case is made while reading.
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
    // "popen fail!" stands once and the End line is absent: the first failed read ends GetDLConfig
    // with 0, before the baud rate is touched.
    EXPECT_EQ(out, "#### GetDLConfig Start ####\npopen fail!\n");
    EXPECT_EQ(cfg.m_baud, 4800);

    testing::internal::CaptureStdout();
    // CheckConfig is more lenient: it tries both of its options, prints a failure for each and
    // still returns 1.
    EXPECT_EQ(CheckConfig(cfg), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "#### CheckConfig start ####\npopen fail!\npopen fail!\n#### CheckConfig end ####\n");
}

TEST_F(UciTest, CheckConfigTakesChangedValues)
{
    // The file holds delay_time and delay_time_1 with different values. CheckConfig takes
    // delay_time, 400000, into m_delay_time_1, which starts at the 100000 that delay_time_1 still
    // gives.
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
    // A non-zero fill proves that GetMAC writes the terminator itself: 17 characters and the zero
    // make 18 bytes, and the byte at DLDATA_PLCID keeps its 0xAA.
    memset(g_dlData, 0xAA, sizeof g_dlData);
    testing::internal::CaptureStdout();
    GetMAC();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "MAC = 00:1A:2B:3C:4D:5E\n");
    EXPECT_STREQ((const char *)g_dlData, "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(g_dlData[DLDATA_PLCID], 0xAA);  // nothing past the 18 bytes
}

// ---- one "uci show" for the reads of a cycle ---------------------------------

namespace {

// A uci on PATH that counts its runs and hands them to the stand-in.
class UciShowTest : public UciTest {
protected:
    void SetUp() override
    {
        UciTest::SetUp();
        MakeDirs("/bin");
        // The script adds one line with its arguments to /tmp/runs and then uses exec, so output
        // and exit status reach the caller unchanged. Its folder has to come first on PATH, or the
        // uci it calls would be found instead and no run counted.
        Write("/bin/uci", "#!/bin/sh\necho \"$*\" >> " + Host("/tmp/runs") + "\nexec " +
                              DLZ655_SOURCE_DIR + "/tools/standins/uci \"$@\"\n");
        chmod(Host("/bin/uci").c_str(), 0755);
        SetToolPath(Host("/bin") + ":" + DLZ655_SOURCE_DIR + "/tools/standins:/usr/bin:/bin");
    }

    void TearDown() override
    {
        // What UciShow holds outlives the test's sandbox, so it is dropped here; otherwise the
        // next test could be answered from this one's file.
        UciForget();
        UciTest::TearDown();
    }

    int Runs() const
    {
        std::string runs = Read("/tmp/runs");
        int n = 0;
        for (char c : runs)
            n += c == '\n';
        return n;
    }
};

}  // namespace

TEST_F(UciShowTest, HeldPackageAnswersAsUciGetDoes)
{
    // Two sms sections without names test the index, from the front and with -1 from the back; the
    // named ones can be reached by name or by type and index. An escaped quote, an empty option
    // and a list cover the text forms.
    Write("/etc/config/dlsetting",
          "config sms\n\toption sample_time '5'\n\toption sms_server 'it'\\''s here'\n"
          "\toption empty ''\n\toption word 'five'\n\tlist servers 'a b'\n\tlist servers 'c'\n"
          "config comport 'ports'\n\toption com1_baud '9600'\n"
          "config sms\n\toption sample_time '15'\n"
          "config service 'service'\n\toption console '0'\n");
    const char *const options[] = {
        "dlsetting.@sms[0].sample_time", "dlsetting.@sms[1].sample_time",
        "dlsetting.@sms[-1].sample_time", "dlsetting.@sms[2].sample_time",
        "dlsetting.@sms[0].sms_server",  "dlsetting.@sms[0].empty",
        "dlsetting.@sms[0].word",        "dlsetting.@sms[0].servers",
        "dlsetting.@sms[0].missing",     "dlsetting.@comport[0].com1_baud",
        "dlsetting.ports.com1_baud",     "dlsetting.service.console",
        "dlsetting.@service[0].console", "dlsetting.@nothing[0].console",
        "dlsetting.nosuch.console",      "dlsetting.@sms[0]",
        "dlsetting.ports",
    };
    std::vector<std::string> direct;
    for (const char *option : options) {
        char buf[128];
        ASSERT_GE(UciGet(option, buf, sizeof buf), 0) << option;
        direct.push_back(buf);
    }
    int before = Runs();
    ASSERT_EQ(before, (int)(sizeof options / sizeof options[0]));
    EXPECT_EQ(UciShow("dlsetting"), 1);
    EXPECT_TRUE(UciHeld("dlsetting"));
    for (size_t k = 0; k < direct.size(); ++k) {
        char buf[128];
        EXPECT_EQ(UciGet(options[k], buf, sizeof buf), (int)direct[k].size()) << options[k];
        EXPECT_EQ(direct[k], buf) << options[k];
    }
    // The single extra run is UciShow itself; the 17 repeated reads were answered from what it
    // holds.
    EXPECT_EQ(Runs(), before + 1);
    // Fixed texts are checked as well, since the comparison alone would pass if both ways were
    // wrong alike. The list items 'a b' and 'c' come out joined by a space.
    EXPECT_EQ(direct[0], "5");
    EXPECT_EQ(direct[2], "15");
    EXPECT_EQ(direct[4], "it's here");
    EXPECT_EQ(direct[7], "a b c");

    // Another package is not held: its reads run the tool.
    char mac[18];
    UciGet("network.lan_dev.macaddr", mac, sizeof mac);
    EXPECT_EQ(Runs(), before + 2);
}

TEST_F(UciShowTest, ConfigReadsOfACycleRunTheToolOnce)
{
    Dlsetting("\toption sms_server 'logger.example.net'\n\toption sms_port '8080'\n"
              "\toption sample_time '5'\n\toption delay_time_1 '300000'\n"
              "\toption delay_time_2 'x'\n\toption cleartx_delay '250'",
              "\toption com2_baud '9600'\n\toption com2_parity 'Even'\n");
    // The same port is read twice, once option by option and once from the held answer; output and
    // struct must agree byte for byte.
    DLConfig plain = Fresh(2), held = Fresh(2);
    plain.m_delay_time_2 = held.m_delay_time_2 = 42;
    testing::internal::CaptureStdout();
    GetDLConfig(plain, true);
    std::string plain_out = testing::internal::GetCapturedStdout();
    int before = Runs();

    UciShow("dlsetting");
    testing::internal::CaptureStdout();
    GetDLConfig(held, true);
    std::string held_out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Runs(), before + 1);
    EXPECT_EQ(held_out, plain_out);
    EXPECT_EQ(memcmp(&held, &plain, sizeof held), 0);
    EXPECT_EQ(held.m_delay_time_2, 42);  // not a number: kept
    int settle = 0;
    EXPECT_EQ(UciGetInt("dlsetting.@sms[0].cleartx_delay", &settle), 1);
    EXPECT_EQ(settle, 250);
    EXPECT_EQ(Runs(), before + 1);

    // Forgotten, every read runs the tool again and sees what changed.
    UciForget();
    Dlsetting("\toption sample_time '10'");
    int sample = 0;
    EXPECT_EQ(UciGetInt("dlsetting.@sms[0].sample_time", &sample), 1);
    EXPECT_EQ(sample, 10);
    EXPECT_EQ(Runs(), before + 2);
}

TEST_F(UciShowTest, MissingPackageHoldsNothingToRead)
{
    int value = 7;
    // Result 0 means that the tool ran but there is no such package, and that absence is held too:
    // the read below finds nothing without a second run, and value keeps its 7.
    EXPECT_EQ(UciShow("dlsetting"), 0);  // no such file
    EXPECT_EQ(UciGetInt("dlsetting.@sms[0].sample_time", &value), 0);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(Runs(), 1);
}

TEST_F(UciShowTest, WhatCannotBeHeldIsReadOneByOne)
{
    // The tool missing: the reads fail as they did ("popen fail!").
    SetToolPath("/nonexistent");
    // With -1 nothing is held, so GetDLConfig tries the tool itself and prints the same message as
    // it does without UciShow.
    EXPECT_EQ(UciShow("dlsetting"), -1);
    EXPECT_FALSE(UciHeld("dlsetting"));
    DLConfig cfg = Fresh(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetDLConfig(cfg, true), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "#### GetDLConfig Start ####\npopen fail!\n");

    // An answer longer than what is held is not cut: the reads ask the tool.
    SetToolPath(Host("/bin") + ":" + DLZ655_SOURCE_DIR + "/tools/standins:/usr/bin:/bin");
    Dlsetting("\toption sms_server '" + std::string(20000, 'x') + "'\n\toption sample_time '5'");
    // The long line would push sample_time out of a cut copy. Holding none of it keeps later reads
    // right, at the price of a run for each: the failed UciShow and the read below make 2.
    EXPECT_EQ(UciShow("dlsetting"), -1);
    int value = 0;
    EXPECT_EQ(UciGetInt("dlsetting.@sms[0].sample_time", &value), 1);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(Runs(), 2);
}
