// Time services: the gateway's time zone from its public address (looked up
// in a table of POSIX TZ strings and written into the system configuration)
// and a one-shot clock set from its NTP servers. Every outside program runs
// with an argument vector; no text from outside ever reaches a shell.
#include "services/places.h"
#include "services/services.h"

#include <cstring>
#include <initializer_list>
#include <unistd.h>

TimeZoneSources g_tz = {"", "", ""};

enum {
    ANSWER_SIZE = 1024,     // what is used of an answer file
    ANSWER_LIMIT = 16384,   // a geolocation answer larger than this is refused
    TABLE_LIMIT = 1048576,  // and so is a table larger than this
    ZONE_SIZE = 128,        // zone name, pattern and TZ string of the table variant
    DB_SIZE = 64,           // zone name and TZ string of the database variant
    TABLE_LINE = 1024,      // a table line longer than this is matched by its start
    MATCHES_LIMIT = 65536,  // a table that matches everywhere still ends
    CURL_MS = 35000,        // curl's own --max-time 30, and a margin to exit
    UCI_MS = 120000,
    NTP_SERVERS = 4,
    NTP_WAIT_S = 10,
};

// ASCII classes of our own: a byte above 127 is never a letter, whatever
// the locale.
static bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

static bool IsAlnum(char c)
{
    return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

static char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

static bool OnlyOf(const char *text, const char *others)
{
    for (const char *p = text; *p != '\0'; ++p) {
        if (!IsAlnum(*p) && strchr(others, *p) == nullptr)
            return false;
    }
    return true;
}

bool ZoneNameOk(const char *zone, bool blanks)
{
    return zone != nullptr && zone[0] != '\0' && OnlyOf(zone, blanks ? " /_+-" : "/_+-");
}

bool TzStringOk(const char *tz)
{
    return tz != nullptr && tz[0] != '\0' && OnlyOf(tz, ",./:+-<>");
}

bool NtpServerOk(const char *name)
{
    return name != nullptr && name[0] != '\0' && OnlyOf(name, ".-:");
}

// The text that follows the "timezone" member: from 11 characters after the
// word (past it and the quote, colon and quote of compact JSON), at most
// size - 1 characters. Null when the answer has no such member.
static const char *ZoneText(const char *answer)
{
    const char *at = strstr(answer, "timezone");
    if (at == nullptr)
        return nullptr;
    // Never past the answer's end when the word is among its last bytes.
    size_t left = strlen(at);
    return left >= 11 ? at + 11 : at + left;
}

int TimezonePattern(const char *answer, char *pattern, int size)
{
    if (size <= 0)
        return -1;
    pattern[0] = '\0';
    const char *text = ZoneText(answer);
    if (text == nullptr)
        return -1;
    int n = 0;
    for (int i = 0; text[i] != '\0' && text[i] != '"' && i < ZONE_SIZE - 1 && n < size - 1; ++i) {
        char c = text[i];
        bool sign = (c == '+' || c == '-') && IsDigit(text[i + 1]);
        pattern[n++] = (IsAlnum(c) || c == '/' || sign) ? c : '.';
    }
    pattern[n] = '\0';
    return n;
}

int ZoneNameOf(const char *answer, char *zone, int size)
{
    if (size <= 0)
        return -1;
    zone[0] = '\0';
    const char *text = ZoneText(answer);
    if (text == nullptr)
        return -1;
    int n = 0;
    while (text[n] != '\0' && text[n] != '"' && n < size - 1) {
        zone[n] = text[n];
        ++n;
    }
    zone[n] = '\0';
    return n;
}

bool LineMatches(const char *line, const char *pattern, bool any_dot)
{
    size_t plen = strlen(pattern);
    if (plen == 0)
        return true;
    for (const char *s = line; *s != '\0'; ++s) {
        size_t k = 0;
        while (k < plen && s[k] != '\0' &&
               ((any_dot && pattern[k] == '.') || Lower(pattern[k]) == Lower(s[k])))
            ++k;
        if (k == plen)
            return true;
    }
    return false;
}

// Text after the quote at *from up to the next quote or the end, at most
// size - 1 characters; *from is left on the closing quote (or the end).
static void QuotedText(const char **from, char *out, int size)
{
    const char *p = *from;
    int n = 0;
    while (*p != '\0' && *p != '\'') {
        if (n < size - 1)
            out[n++] = *p;
        ++p;
    }
    out[n] = '\0';
    *from = p;
}

int ParseZoneLine(const char *text, char *zone, char *tz, int size)
{
    zone[0] = tz[0] = '\0';
    const char *p = strchr(text, '\'');
    if (p == nullptr) {
        puts("start index ' not found!");
        return 0;
    }
    ++p;
    QuotedText(&p, zone, size);
    printf("Debug : zonename[] = %s\n", zone);
    if (*p == '\0')
        return 0;
    p = strchr(p + 1, '\'');
    if (p == nullptr)
        return 0;
    ++p;
    QuotedText(&p, tz, size);
    printf("Debug : time_offset[] = %s\n", tz);
    return 1;
}

// The look-up given up for what came from outside: one console and one
// system-log line, "Time zone look-up failed: " and why (what, and the
// limit when there is one).
static void Refused(const char *why, long limit = 0)
{
    char line[96];
    int n = snprintf(line, sizeof line, "Time zone look-up failed: %s", why);
    if (limit > 0 && n > 0 && (size_t)n < sizeof line)
        snprintf(line + n, sizeof line - (size_t)n, " %ld bytes", limit);
    puts(line);
    time_t t = ClockNow();
    struct tm now;
    if (ClockLocal(&t, &now) != nullptr)
        SaveLog(line, &now);
}

enum { CURL_TOO_LARGE = 63 };  // curl's exit code for --max-filesize

// curl with an argument vector, its answer into the file out, which never
// grows past limit + 1 bytes: --max-filesize refuses an answer whose length
// is announced, the file-size limit stops one that streams without end
// within its first bytes. False when the answer was larger than limit
// (what arrived of it is removed).
static bool Curl(const char *url, const char *out, long limit)
{
    HostPath file(out);
    if (!file.ok())
        return true;
    char most[24];
    snprintf(most, sizeof most, "%ld", limit);
    const char *argv[] = {"curl", "-s", "--max-time", "30", "--max-filesize", most,
                          "--url", url, "-o", file.c_str(), nullptr};
    char sink[64];
    int status = -1;
    RunTool(argv, sink, sizeof sink, CURL_MS, &status, limit + 1);
    if (status != CURL_TOO_LARGE && HostFileSize(out) <= limit)
        return true;
    RemoveFile(out);
    return false;
}

// The first ANSWER_SIZE bytes of a file into buf (NUL-terminated): the
// count, or -1 when it does not open.
static int ReadStart(const char *logical, char *buf)
{
    buf[0] = '\0';
    FILE *f = HostOpen(logical, "r");
    if (f == nullptr)
        return -1;
    size_t n = fread(buf, 1, ANSWER_SIZE, f);
    buf[n] = '\0';
    fclose(f);
    return (int)n;
}

// The geolocation answer: fetched into /tmp/timezone (never an earlier
// look-up's answer), read back from there and removed, so that it takes no
// RAM until the next look-up. 1 with it in answer, 0 when the file could
// not be read or the answer is refused.
static int FetchAnswer(char *answer)
{
    RemoveFile(ZONE_ANSWER_FILE);
    if (!Curl(g_tz.geo, ZONE_ANSWER_FILE, ANSWER_LIMIT)) {
        Refused("answer over", ANSWER_LIMIT);
        return 0;
    }
    int n = ReadStart(ZONE_ANSWER_FILE, answer);
    RemoveFile(ZONE_ANSWER_FILE);
    if (n < 0) {
        printf("Open %s fail!\n", ZONE_ANSWER_FILE);
        return 0;
    }
    // Text after a NUL would be read as if it were not there.
    if (strlen(answer) != (size_t)n) {
        Refused("answer holds a NUL byte");
        return 0;
    }
    return 1;
}

// The next line of f without its line end (nor what follows a carriage
// return), at most size - 1 bytes of it: a longer line is matched by its
// start. False at the end of the file; *nul set when the line held a NUL.
static bool NextLine(FILE *f, char *line, int size, bool *nul)
{
    int n = 0, c;
    bool any = false;
    while ((c = getc(f)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (c == '\0')
            *nul = true;
        if (n < size - 1)
            line[n++] = (char)c;
    }
    line[n] = '\0';
    line[strcspn(line, "\r")] = '\0';
    return any;
}

// Downloads a table and writes what the filter keeps of its matching lines
// into /tmp/time_offset, as "curl | grep [| awk]" would; the table itself
// is removed at once. 0 when the table is refused (too large, or a NUL in
// it), /tmp/time_offset then left as it was, or when that file could not
// be replaced.
static int SearchTable(const char *url, const char *pattern, bool any_dot, bool second_column)
{
    RemoveFile(ZONE_TABLE_FILE);
    if (!Curl(url, ZONE_TABLE_FILE, TABLE_LIMIT)) {
        Refused("table over", TABLE_LIMIT);
        return 0;
    }
    FileReplacement out(ZONE_MATCHES_FILE, false);
    FILE *table = HostOpen(ZONE_TABLE_FILE, "r");
    long written = 0;
    bool nul = false;
    char line[TABLE_LINE];
    while (table != nullptr && written < MATCHES_LIMIT && NextLine(table, line, sizeof line, &nul)) {
        if (nul)
            break;
        if (!LineMatches(line, pattern, any_dot))
            continue;
        char column[TABLE_LINE] = "";
        if (second_column)
            sscanf(line, "%*s %1023s", column);
        const char *kept = second_column ? column : line;
        if (!out.Printf("%s\n", kept))
            break;
        written += (long)strlen(kept) + 1;
    }
    if (table != nullptr)
        fclose(table);
    RemoveFile(ZONE_TABLE_FILE);
    if (nul) {
        Refused("table holds a NUL byte");
        return 0;
    }
    // Not replaced, the file would still hold an earlier look-up's matches.
    if (!out.Commit()) {
        printf("Write %s fail!\n", ZONE_MATCHES_FILE);
        return 0;
    }
    return 1;
}

// The first steps of both variants: the pending flag, the banner, whether
// the look-up is configured at all.
static bool StartLookUp(bool &pending, const char *table)
{
    pending = true;
    puts("");
    puts("########### Get Timezone ###########");
    if (g_tz.geo[0] == '\0' || table[0] == '\0') {
        // Configured off: not tried again.
        printf("Time zone look-up off: no %s address set\n",
               g_tz.geo[0] == '\0' ? "geolocation" : "time-zone table");
        pending = false;
        return false;
    }
    return true;
}

static bool ApplyTimezone(const char *zonename, const char *timezone);

static int Finish(bool &pending, const char *zone, const char *tz)
{
    // A zone that could not be set is tried again after the next cycle.
    if (!ApplyTimezone(zone, tz))
        return 0;
    pending = false;
    ClockSleep(1);
    GetNTPTime();
    puts("####################################");
    return 1;
}

int GetTimezoneTable(bool &pending)
{
    if (!StartLookUp(pending, g_tz.table))
        return 0;
    char answer[ANSWER_SIZE + 1];
    if (!FetchAnswer(answer))
        return 0;
    printf("Debug : %s = %s\n", ZONE_ANSWER_FILE, answer);
    char pattern[ZONE_SIZE];
    if (TimezonePattern(answer, pattern, sizeof pattern) < 0) {
        puts("timezone not found!");
        return 0;
    }
    printf("Debug : timezone[] = %s\n", pattern);
    if (pattern[0] == '\0')
        return 0;

    if (!SearchTable(g_tz.table, pattern, true, false))
        return 0;
    char matches[ANSWER_SIZE + 1];
    if (ReadStart(ZONE_MATCHES_FILE, matches) < 0) {
        printf("Open %s fail!\n", ZONE_MATCHES_FILE);
        return 0;
    }
    printf("Debug : %s = %s\n", ZONE_MATCHES_FILE, matches);
    if (matches[0] == '\0')
        return 0;
    char zone[ZONE_SIZE], tz[ZONE_SIZE];
    if (!ParseZoneLine(matches, zone, tz, ZONE_SIZE))
        return 0;
    if (!ZoneNameOk(zone, true) || !TzStringOk(tz))
        return 0;
    return Finish(pending, zone, tz);
}

int GetTimezoneDatabase(bool &pending)
{
    if (!StartLookUp(pending, g_tz.database))
        return 0;
    char answer[ANSWER_SIZE + 1];
    if (!FetchAnswer(answer))
        return 0;
    char zone[DB_SIZE];
    if (ZoneNameOf(answer, zone, sizeof zone) < 0) {
        puts("timezone not found!");
        return 0;
    }
    printf("Debug : timezone[] = %s\n", zone);
    if (zone[0] == '\0' || !ZoneNameOk(zone, false))
        return 0;

    if (!SearchTable(g_tz.database, zone, false, true))
        return 0;
    FILE *f = HostOpen(ZONE_MATCHES_FILE, "r");
    if (f == nullptr) {
        printf("Open %s fail!\n", ZONE_MATCHES_FILE);
        return 0;
    }
    char tz[DB_SIZE] = "";
    if (fgets(tz, sizeof tz, f) == nullptr)
        tz[0] = '\0';
    fclose(f);
    tz[strcspn(tz, "\r\n")] = '\0';
    printf("Debug : time_offset[] = %s\n", tz);
    if (!TzStringOk(tz))
        return 0;
    return Finish(pending, zone, tz);
}

// SetTimezone's steps; false at the first that fails, so a failed set is
// never committed.
static bool ApplyTimezone(const char *zonename, const char *timezone)
{
    // The values come from outside the gateway: checked here too, whoever calls.
    if (!ZoneNameOk(zonename, true) || !TzStringOk(timezone)) {
        puts("SetTimezone: zone name or TZ string refused");
        return false;
    }
    char zone_opt[ZONE_SIZE + 40], tz_opt[ZONE_SIZE + 40];
    snprintf(zone_opt, sizeof zone_opt, "system.@system[0].zonename=%s", zonename);
    snprintf(tz_opt, sizeof tz_opt, "system.@system[0].timezone=%s", timezone);
    const char *set_zone[] = {"uci", "set", zone_opt, nullptr};
    const char *set_tz[] = {"uci", "set", tz_opt, nullptr};
    const char *commit[] = {"uci", "commit", "system", nullptr};
    const char *restart[] = {SYSTEM_SERVICE, "restart", nullptr};
    char out[256];
    for (const char *const *argv : {set_zone, set_tz, commit, restart}) {
        int status = -1;
        if (RunTool(argv, out, sizeof out, UCI_MS, &status) < 0 || status != 0) {
            printf("SetTimezone: %s %s failed\n", argv[0], argv[1]);
            return false;
        }
    }
    return true;
}

void SetTimezone(const char *zonename, const char *timezone)
{
    ApplyTimezone(zonename, timezone);
}

void GetNTPTime()
{
    puts("############ Get NTP Time ############");
    const char *get[] = {"uci", "get", "system.ntp.server", nullptr};
    char list[ANSWER_SIZE + 1];
    int n = RunTool(get, list, sizeof list, UCI_MS);
    if (n < 0) {
        puts("GetNTPTime server fail!");
        return;
    }
    if (n == 0) {
        puts("GetNTPTime server empty!");
        return;
    }
    char servers[NTP_SERVERS][256] = {"", "", "", ""};
    sscanf(list, "%255s %255s %255s %255s", servers[0], servers[1], servers[2], servers[3]);
    for (int i = 0; i < NTP_SERVERS; ++i)
        printf("NTP_SERVER[%d] = %s\n", i, servers[i]);

    for (const char *name : servers) {
        if (!NtpServerOk(name))
            continue;
        const char *ntpd[] = {"ntpd", "-n", "-d", "-q", "-p", name, nullptr};
        pid_t pid = StartTool(ntpd);
        puts("wait 10s for ntpd end");
        ClockSleep(NTP_WAIT_S);
        if (pid < 0) {
            puts("GetNTPTime check ntpd fail!");
            break;
        }
        if (!ToolRunning(pid)) {
            // The one-shot ntpd has set the clock and ended.
            puts("GetNTPTime check ntpd empty!");
            break;
        }
        EndTool(pid);
    }
    puts("############ Get NTP END #############");
}

void PrintLocalTime(const struct tm *t)
{
    puts("########### Get Local Time ###########");
    printf("localtime : %4d/%02d/%02d ", t->tm_year + 1900, t->tm_mon + 1, t->tm_mday);
    printf("day[%d] %02d:%02d:%02d\n", t->tm_wday, t->tm_hour, t->tm_min, t->tm_sec);
    puts("######################################");
}
