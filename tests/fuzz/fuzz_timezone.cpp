// The time-zone answer readers over any bytes, read as the daemon reads its
// answer files (the first 1024 bytes, up to a NUL): the "timezone" member
// of a geolocation answer as a table pattern and as a zone name, the two
// quoted texts of a table line, the line match of the table search, and the
// checks that decide what reaches the system configuration and ntpd.
#include "fuzz_support.h"

#include "services/services.h"

#include <cstring>

enum { ANSWER = 1024, ZONE = 128, DB = 64 };  // the buffers the daemon's callers give

// The characters each check lets through, spelt out here on their own:
// ASCII letters and digits and the few marks a zone name, a TZ string or a
// host name needs; never a quote, a blank other than the zone name's
// space, a shell or uci metacharacter, a control or a non-ASCII byte.
static bool OnlyAscii(const char *text, const char *marks)
{
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; ++p) {
        bool alnum = (*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z');
        if (!alnum && strchr(marks, *p) == nullptr)
            return false;
    }
    return true;
}

static void CheckChecks(const char *text)
{
    if (ZoneNameOk(text, true))
        FUZZ_CHECK(text[0] != '\0' && OnlyAscii(text, " /_+-"));
    if (ZoneNameOk(text, false))
        FUZZ_CHECK(text[0] != '\0' && OnlyAscii(text, "/_+-"));
    if (TzStringOk(text))
        FUZZ_CHECK(text[0] != '\0' && OnlyAscii(text, ",./:+-<>"));
    if (NtpServerOk(text))
        FUZZ_CHECK(text[0] != '\0' && OnlyAscii(text, ".-:"));
}

static int Count(const char *text, char c)
{
    int n = 0;
    for (; *text != '\0'; ++text)
        n += *text == c;
    return n;
}

void FuzzOne(const uint8_t *data, size_t size)
{
    char text[ANSWER + 1];
    size_t n = size < ANSWER ? size : ANSWER;
    memcpy(text, data, n);
    text[n] = '\0';
    bool member = strstr(text, "timezone") != nullptr;

    // The table variant's search pattern.
    char pattern[ZONE];
    int r = TimezonePattern(text, pattern, sizeof pattern);
    FUZZ_CHECK((r < 0) == !member);
    if (r >= 0) {
        FUZZ_CHECK(r == (int)strlen(pattern) && r < ZONE);
        FUZZ_CHECK(OnlyAscii(pattern, "/+-."));
        FUZZ_CHECK(LineMatches(pattern, pattern, true));
    }
    CheckChecks(pattern);

    // The database variant's zone name, as it stands in the answer.
    char zone[DB];
    r = ZoneNameOf(text, zone, sizeof zone);
    FUZZ_CHECK((r < 0) == !member);
    if (r >= 0) {
        FUZZ_CHECK(r == (int)strlen(zone) && r < DB);
        FUZZ_CHECK(strchr(zone, '"') == nullptr && strstr(text, zone) != nullptr);
    }
    CheckChecks(zone);

    // A matched table line: { 'Zone/Name', 'TZ' }.
    char name[ZONE], tz[ZONE];
    int parsed = ParseZoneLine(text, name, tz, ZONE);
    FUZZ_CHECK(strlen(name) < ZONE && strlen(tz) < ZONE);
    FUZZ_CHECK(strchr(name, '\'') == nullptr && strchr(tz, '\'') == nullptr);
    FUZZ_CHECK(parsed == 0 || Count(text, '\'') >= 3);
    FUZZ_CHECK(parsed == 1 || tz[0] == '\0');
    CheckChecks(name);
    CheckChecks(tz);
    CheckChecks(text);

    // The search: the line before the first line feed, the pattern after.
    char *nl = strchr(text, '\n');
    const char *line = text, *pat = "";
    if (nl != nullptr) {
        *nl = '\0';
        pat = nl + 1;
    }
    FUZZ_CHECK(LineMatches(line, "", false) && LineMatches(line, line, false));
    // A "." that matches anything matches at least where it must match itself.
    if (LineMatches(line, pat, false))
        FUZZ_CHECK(LineMatches(line, pat, true));
}
