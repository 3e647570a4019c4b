// The INI settings file and the settle delay.
#include "services/services.h"

#include "sandbox.h"

#include <cstring>

namespace {

// Runs initenv on INI files written into the sandbox and checks what it leaves in g_global and
// g_dlData and what it prints. Every test starts from zeroed globals and a dlsetting package
// without options, so the settle delay is set only where a test adds cleartx_delay. The helpers
// read g_dlData back at fixed offsets, the IP texts as NUL-terminated strings and the plcid as
// eight bytes in hex.
class SettingsTest : public Sandbox {
protected:
    // The base fixture has to run first: Dlsetting writes below m_root, which exists only after
    // it.
    void SetUp() override
    {
        Sandbox::SetUp();
        g_global = GlobalSettings{0, 0, 0, 0};
        memset(g_dlData, 0, sizeof g_dlData);
        Dlsetting("");
    }
    std::string Text(int offset) const { return (const char *)(g_dlData + offset); }
    std::string Plcid() const
    {
        // Eight bytes give 16 digits and a NUL. Each snprintf writes two digits and a NUL that the
        // next one overwrites.
        char hex[24] = "";
        for (int i = 0; i < 8; ++i)
            snprintf(hex + 2 * i, 3, "%02X", g_dlData[DLDATA_PLCID + i]);
        return hex;
    }
};

}  // namespace

TEST_F(SettingsTest, DefaultsForAnEmptySection)
{
    Write("/usr/home/Z655.ini", "[morvek]\n");
    ASSERT_EQ(initenv("/usr/home/Z655.ini"), 0);
    EXPECT_EQ(g_global.delay1, 1000);
    EXPECT_EQ(g_global.delay2, 500);
    EXPECT_EQ(g_global.fetchtime, 60);
    EXPECT_EQ(g_global.g_delay3, 100);  // option missing: 0 becomes 100
    EXPECT_EQ(Plcid(), "00050001000000FF");
    EXPECT_EQ(Text(DLDATA_INTERNAL_IP), "192.168.1.1");
    EXPECT_FALSE(Text(DLDATA_EXTERNAL_IP).empty());
}

TEST_F(SettingsTest, ValuesAsIniparserReadsThem)
{
    // The section and key names match whatever their case, the text after the semicolon is dropped
    // and both kinds of quotes are stripped.
    Write("/usr/home/Z655.ini",
          "# comment\n[MORVEK]\nDelay1 = 0x20 ; hexadecimal\nDelay2 = 300\nfetchtime = 010\n"
          "plcid = \"0x12,0x34,0x56,0x78,0x9A,0xBC,0xDE,0xF0\"\n"
          "internal_ip = '10.0.0.7'\nexternal_ip = 203.0.113.9\n");
    ASSERT_EQ(initenv("/usr/home/Z655.ini"), 0);
    EXPECT_EQ(g_global.delay1, 0x20);
    EXPECT_EQ(g_global.delay2, 300);
    EXPECT_EQ(g_global.fetchtime, 8);  // octal
    EXPECT_EQ(Plcid(), "123456789ABCDEF0");
    EXPECT_EQ(Text(DLDATA_INTERNAL_IP), "10.0.0.7");
    EXPECT_EQ(Text(DLDATA_EXTERNAL_IP), "203.0.113.9");
}

TEST_F(SettingsTest, ShortAndOversizedPlcidItems)
{
    // The filler tells written zeros from bytes left alone: the five items missing from the list
    // must overwrite 0xEE. The first item, 0x1FF, keeps only its low byte, 0xFF.
    memset(g_dlData + DLDATA_PLCID, 0xEE, 8);
    Write("/usr/home/Z655.ini", "[morvek]\nplcid = 0x1FF,0x02,0x03\n");
    ASSERT_EQ(initenv("/usr/home/Z655.ini"), 0);
    EXPECT_EQ(Plcid(), "FF02030000000000");  // missing items are 0
}

TEST_F(SettingsTest, IpTextsAreCutAtTheirFields)
{
    std::string longInternal = "192.168.100.100.5";  // 17 characters
    std::string longExternal(300, '9');
    Write("/usr/home/Z655.ini", "[morvek]\ninternal_ip = " + longInternal +
                                    "\nexternal_ip = " + longExternal + "\n");
    // The external text runs to the end of g_dlData, so its terminator belongs in the very last
    // byte. The 0x55 placed there must turn into 0.
    g_dlData[DLDATA_SIZE - 1] = 0x55;
    testing::internal::CaptureStdout();
    ASSERT_EQ(initenv("/usr/home/Z655.ini"), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Text(DLDATA_INTERNAL_IP), "192.168.100.100");
    EXPECT_EQ(Text(DLDATA_EXTERNAL_IP), std::string(DLDATA_SIZE - DLDATA_EXTERNAL_IP - 1, '9'));
    EXPECT_EQ(g_dlData[DLDATA_SIZE - 1], 0);
    EXPECT_NE(out.find("internal_ip '192.168.100.100.5' is longer than 15 characters, cut"),
              std::string::npos);
    EXPECT_NE(out.find("external_ip"), std::string::npos);
}

TEST_F(SettingsTest, SettleDelayFromUci)
{
    Write("/usr/home/Z655.ini", "[morvek]\n");
    // The column before is what g_delay3 holds when initenv starts. A negative number ends as 100,
    // while a text that is no number leaves the 700 in place.
    struct {
        const char *option;
        int before;
        int want;
    } cases[] = {
        {"\toption cleartx_delay '2000'", 0, 2000},
        {"\toption cleartx_delay '-5'", 0, 100},
        {"\toption cleartx_delay 'soon'", 700, 700},  // not a number: unchanged
        {"", 700, 700},                                 // missing: unchanged
    };
    for (const auto &c : cases) {
        Dlsetting(c.option);
        g_global.g_delay3 = c.before;
        testing::internal::CaptureStdout();
        ASSERT_EQ(initenv("/usr/home/Z655.ini"), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_global.g_delay3, c.want) << c.option;
        EXPECT_NE(out.find("g_delay3: " + std::to_string(c.want) + " \n"), std::string::npos);
    }
}

TEST_F(SettingsTest, MissingFileChangesNothing)
{
    // Nonzero values, because the zeros from SetUp could not show whether a field was kept or
    // cleared.
    g_global = GlobalSettings{1, 2, 3, 4};
    g_dlData[DLDATA_PLCID] = 0x42;
    Dlsetting("\toption cleartx_delay '2000'");
    testing::internal::CaptureStderr();
    EXPECT_EQ(initenv("/usr/home/Z655.ini"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("cannot parse file: /usr/home/Z655.ini\n") !=
                  std::string::npos,
              true);
    EXPECT_EQ(g_global.delay1, 1);
    EXPECT_EQ(g_global.g_delay3, 3);  // the uci option is not read either
    EXPECT_EQ(g_dlData[DLDATA_PLCID], 0x42);
}

TEST_F(SettingsTest, ToolMissingFromPath)
{
    Write("/usr/home/Z655.ini", "[morvek]\n");
    // Without the tool the INI values still count and initenv succeeds. The settle delay stays at
    // the 0 from SetUp and so becomes 100.
    SetToolPath("/nonexistent");
    testing::internal::CaptureStdout();
    EXPECT_EQ(initenv("/usr/home/Z655.ini"), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("popen fail!\n"), std::string::npos);
    EXPECT_EQ(g_global.g_delay3, 100);
}

TEST_F(SettingsTest, SectionNamedLikeAKeyIsAMissingKey)
{
    // iniparser keeps "[morvek:delay1]" as the key morvek:delay1 without a
    // value; every key read that way must fall back to its default.
    Write("/usr/home/Z655.ini",
          "[morvek]\ndelay2 = 300\n[morvek:delay1]\n[morvek:fetchtime]\n[morvek:plcid]\n"
          "[morvek:internal_ip]\n[morvek:external_ip]\n");
    // Only delay2 has a value, so its 300 shows that the valueless keys around it do not spoil a
    // normal one.
    testing::internal::CaptureStdout();
    ASSERT_EQ(initenv("/usr/home/Z655.ini"), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_global.delay1, 1000);
    EXPECT_EQ(g_global.delay2, 300);
    EXPECT_EQ(g_global.fetchtime, 60);
    EXPECT_EQ(Plcid(), "00050001000000FF");
    EXPECT_EQ(Text(DLDATA_INTERNAL_IP), "192.168.1.1");
    EXPECT_FALSE(Text(DLDATA_EXTERNAL_IP).empty());
    EXPECT_NE(out.find("Z655.ini: morvek:delay1 has no value, default taken\n"), std::string::npos);
}
