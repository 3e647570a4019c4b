// The zone taken from the content of /etc/TZ.
#include "services/services.h"

#include <gtest/gtest.h>

#include <string>

TEST(LocalZoneText, TakesOneTzStringAndRefusesTheRest)
{
    const std::string longest = "<+0" + std::string(LOCAL_ZONE_MAX - 6, '1') + ">1\n";
    struct Case {
        std::string content;
        int result;
        const char *zone;
    } cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3\n", LOCAL_ZONE_SET, "CET-1CEST,M3.5.0,M10.5.0/3"},
        {"EST5EDT,M3.2.0,M11.1.0", LOCAL_ZONE_SET, "EST5EDT,M3.2.0,M11.1.0"},  // no line end
        {"<+0530>-5:30\r\n", LOCAL_ZONE_SET, "<+0530>-5:30"},
        {"UTC\n\n", LOCAL_ZONE_SET, "UTC"},
        {":Europe/Berlin\n", LOCAL_ZONE_SET, ":Europe/Berlin"},
        {longest, LOCAL_ZONE_SET, nullptr},       // 256 bytes with its line end
        {longest + "x", LOCAL_ZONE_LONG, ""},      // 257
        {std::string(4000, 'A'), LOCAL_ZONE_LONG, ""},
        {"", LOCAL_ZONE_EMPTY, ""},
        {"\n", LOCAL_ZONE_EMPTY, ""},
        {"\r\n\n", LOCAL_ZONE_EMPTY, ""},
        {"CET-1;reboot\n", LOCAL_ZONE_REFUSED, ""},
        {"$(id)\n", LOCAL_ZONE_REFUSED, ""},
        {"CET -1\n", LOCAL_ZONE_REFUSED, ""},
        {"CET-1\nCEST\n", LOCAL_ZONE_REFUSED, ""},   // two lines
        {"CET-1\tx\n", LOCAL_ZONE_REFUSED, ""},
        {std::string("CET\0-1\n", 7), LOCAL_ZONE_REFUSED, ""},
        {"America/New_York\n", LOCAL_ZONE_REFUSED, ""},
        {"\xef\xbb\xbf" "CET-1\n", LOCAL_ZONE_REFUSED, ""},  // a byte-order mark
        {"../../tmp/x'\n", LOCAL_ZONE_REFUSED, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content.substr(0, 40));
        char zone[LOCAL_ZONE_MAX + 1];
        memset(zone, '?', sizeof zone);
        EXPECT_EQ(LocalZoneText(c.content.data(), c.content.size(), zone, sizeof zone), c.result);
        std::string want = c.zone != nullptr ? c.zone : longest.substr(0, longest.size() - 1);
        EXPECT_EQ(std::string(zone), want);
    }
}

TEST(LocalZoneText, AZoneLargerThanTheBufferIsRefused)
{
    char zone[8];
    EXPECT_EQ(LocalZoneText("EST5EDT4\n", 9, zone, sizeof zone), LOCAL_ZONE_REFUSED);
    EXPECT_STREQ(zone, "");
    EXPECT_EQ(LocalZoneText("EST5EDT\n", 8, zone, sizeof zone), LOCAL_ZONE_SET);
    EXPECT_STREQ(zone, "EST5EDT");
}
