// Time services: the search pattern and the checks that keep outside text
// out of the system configuration, and whole look-ups against a local HTTP
// server, the uci stand-in and the system service stand-in.
#include "sandbox.h"

#include "services/services.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of environ to the program. SetUp hands it to posix_spawn so that
// the HTTP server runs with the environment of the test process.
extern char **environ;

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The result is the length of the pattern, or -1 when the word timezone is not found at all; a
// word with nothing after it gives 0. Each character outside the accepted set becomes one dot, so
// the length stays that of the name: America/New_York gives the 16 characters America/New.York. In
// GMT-10 the minus stands before a digit and stays, in "rm -rf" it stands before a letter and
// turns into a dot.
TEST(TimezonePattern, KeepsOnlyWhatATableSearchNeeds)
{
    // 7 + 200 = 207 characters, more than the 128-byte buffer below can take, so the expected
    // pattern is the first 127 and the terminator fills the last byte.
    const std::string long_name = "Europe/" + std::string(200, 'x');
    struct Case {
        std::string answer;
        int result;
        std::string pattern;
    } cases[] = {
        {"{\"status\":\"success\",\"timezone\":\"America/New_York\",\"isp\":\"x\"}", 16, "America/New.York"},
        {"{\"timezone\":\"Etc/GMT+5\"}", 9, "Etc/GMT+5"},
        {"{\"timezone\":\"Etc/GMT-10\"}", 10, "Etc/GMT-10"},
        {"{\"timezone\":\"A+B-\"}", 4, "A.B."},               // a sign kept only before a digit
        {"{\"timezone\":\"Europe/Ber;lin$(rm -rf /)`x`\"}", 28, "Europe/Ber.lin..rm..rf./..x."},
        {"{\"timezone\":\"Europe/Berlin\nrm\"}", 16, "Europe/Berlin.rm"},
        {"{\"timezone\":\"Europe/Berlin'; reboot; '\"}", 25, "Europe/Berlin...reboot..."},
        {"{\"timezone\":\"" + long_name + "\"}", 127, long_name.substr(0, 127)},
        {"{\"city\":\"Berlin\"}", -1, ""},                    // no member
        {"<html>not json</html>", -1, ""},
        {"{\"x\":1,\"timezone", 0, ""},                       // the word is the last bytes
        {"{\"timezone\":\"\"}", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        // Left uninitialised on purpose of the check below: the rows with -1 and 0 expect an empty
        // string, so the function has to terminate the buffer when it finds nothing, too.
        char pattern[128];
        EXPECT_EQ(TimezonePattern(c.answer.c_str(), pattern, sizeof pattern), c.result);
        EXPECT_EQ(std::string(pattern), c.pattern);
    }
}

// The two kinds of table need different dots. With any_dot the dot in America/New.York stands for
// the blank of the table row; without it the same dot is a plain character and the row does not
// match. A pattern longer than the line is simply no match.
TEST(TimezonePattern, TableSearchIgnoresCaseAndADotMatchesAnyCharacter)
{
    struct Case {
        const char *line, *pattern;
        bool any_dot, match;
    } cases[] = {
        {"\t{ 'America/New York', 'EST5EDT,M3.2.0,M11.1.0' },", "America/New.York", true, true},
        {"\t{ 'AMERICA/NEW YORK', 'EST5EDT' },", "america/new.york", true, true},
        {"\t{ 'America/New York', 'EST5EDT' },", "America/New.York", false, false},
        {"America/New_York EST5EDT,M3.2.0,M11.1.0", "america/new_york", false, true},
        {"America/New_Yorkshire X", "America/New_York", false, true},  // as grep: anywhere in the line
        {"Europe/Berlin CET", "Europe/Paris", false, false},
        {"short", "longer than the line", true, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LineMatches(c.line, c.pattern, c.any_dot), c.match) << c.line << " / " << c.pattern;
}

// A line counts as parsed (1) only when both quoted texts are complete. With 0 the zone may still
// be filled: a single quote takes everything up to the end of the line, as in "America/New York,
// EST5EDT }". Callers therefore have to go by the result and not by a filled zone.
TEST(TimezonePattern, ZoneAndTzStringComeFromBetweenSingleQuotes)
{
    struct Case {
        const char *text;
        int result;
        const char *zone, *tz;
    } cases[] = {
        {"\t{ 'America/New York', 'EST5EDT,M3.2.0,M11.1.0' },\n", 1, "America/New York", "EST5EDT,M3.2.0,M11.1.0"},
        {"{ 'Etc/GMT+5', '<-05>5' }", 1, "Etc/GMT+5", "<-05>5"},
        {"{ 'America/New York, EST5EDT }", 0, "America/New York, EST5EDT }", ""},   // one quote only
        {"{ 'America/New York' }", 0, "America/New York", ""},
        {"no quote at all", 0, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // One size is passed for both buffers, so they must be equally long. Neither is
        // initialised, and the row without quotes expects two empty strings.
        char zone[128], tz[128];
        // What the parser prints is not checked here, only kept out of the test output. Google
        // Test allows one capture at a time, so each CaptureStdout needs its GetCapturedStdout
        // before the next pass.
        CaptureStdout();
        EXPECT_EQ(ParseZoneLine(c.text, zone, tz, sizeof zone), c.result);
        GetCapturedStdout();
        EXPECT_STREQ(zone, c.zone);
        EXPECT_STREQ(tz, c.tz);
    }
}

// Each check has its own accepted set, and a text that passes one may fail another: Etc/GMT+5 is
// fine as zone and TZ string but not as a server, while fe80::1 passes for the last two and not as
// a zone. The empty string and bytes outside ASCII fail all of them.
TEST(TimezonePattern, CharacterChecks)
{
    struct Case {
        const char *text;
        bool zone_blanks, zone, tz, ntp;
    } cases[] = {
        {"America/New York", true, false, false, false},
        {"America/New_York", true, true, false, false},
        {"Etc/GMT+5", true, true, true, false},
        {"EST5EDT,M3.2.0,M11.1.0", false, false, true, false},
        {"<-05>5", false, false, true, false},
        {"pool.ntp.org", false, false, true, true},
        {"fe80::1", false, false, true, true},
        {"a'b", false, false, false, false},
        {"x;reboot", false, false, false, false},
        {"$(id)", false, false, false, false},
        {"a`b`", false, false, false, false},
        {"line\nfeed", false, false, false, false},
        {"", false, false, false, false},
        {"caf\xc3\xa9", false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The flag decides about blanks only: America/New York passes with true and fails with
        // false, America/New_York passes both ways.
        EXPECT_EQ(ZoneNameOk(c.text, true), c.zone_blanks);
        EXPECT_EQ(ZoneNameOk(c.text, false), c.zone);
        EXPECT_EQ(TzStringOk(c.text), c.tz);
        EXPECT_EQ(NtpServerOk(c.text), c.ntp);
    }
}

// A local HTTP server (the system Python's) serving the sandbox's /www.
class TimezoneLookUp : public Sandbox {
protected:
    // The order matters: the sandbox has to exist before files go into it, the port has to be
    // known before the server's arguments are built, and the server must answer before a test
    // runs. A failed ASSERT here skips the test body, but TearDown still runs.
    void SetUp() override
    {
        Sandbox::SetUp();
        MakeDirs("/www");
        MakeDirs("/etc/init.d");
        // The ntp section deliberately has no server entry, which is why a successful look-up
        // reports an empty server.
        Write("/etc/config/system", "config system\n\toption hostname 'gw'\n\n"
                                    "config timeserver 'ntp'\n");
        std::string standin = std::string(DLZ655_SOURCE_DIR) + "/tools/standins/system";
        ASSERT_EQ(system(("cp '" + standin + "' '" + Host("/etc/init.d/system") + "'").c_str()), 0);
        m_port = FreePort();
        std::string port = std::to_string(m_port), dir = Host("/www");
        const char *argv[] = {"/usr/bin/python3", "-m", "http.server", port.c_str(), "--bind",
                              "127.0.0.1", "--directory", dir.c_str(), nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        // Python's http.server logs each request to stderr; descriptor 2 of the child goes to
        // /dev/null to keep that out of the test output.
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawn returns the error number itself rather than setting errno, so 0 is the only
        // success. The cast is needed because its argv parameter takes pointers to non-const char.
        ASSERT_EQ(posix_spawn(&m_server, argv[0], &quiet, nullptr, const_cast<char **>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&quiet);
        ASSERT_TRUE(WaitForServer());
        std::string base = "http://127.0.0.1:" + port;
        // The three addresses are global state read by the look-up functions. The path behind the
        // port is relative to /www, so a test changes the answer just by writing /www/json.
        snprintf(g_tz.geo, sizeof g_tz.geo, "%s/json", base.c_str());
        snprintf(g_tz.table, sizeof g_tz.table, "%s/tzdata.lua", base.c_str());
        snprintf(g_tz.database, sizeof g_tz.database, "%s/timezones.db", base.c_str());
        // Same zones in two notations: this table has a blank in America/New York and quotes round
        // both texts, the database below has an underscore and no quotes. Europe/Bad carries a
        // semicolon in its TZ string, and the One Quote row never closes its quote; both are there
        // to be found by the search and then refused.
        Write("/www/tzdata.lua", "return {\n\t{ 'Africa/Abidjan', 'GMT0' },\n"
                                 "\t{ 'America/New York', 'EST5EDT,M3.2.0,M11.1.0' },\n"
                                 "\t{ 'Europe/Bad', 'CET;reboot' },\n"
                                 "\t{ 'Europe/One Quote, CET },\n}\n");
        Write("/www/timezones.db", "Africa/Abidjan GMT0\nAmerica/New_York EST5EDT,M3.2.0,M11.1.0\n"
                                   "Europe/Bad CET;reboot\n");
    }

    void TearDown() override
    {
        // The guard is essential: kill with -1 would signal every process the user may signal.
        if (m_server > 0) {
            kill(m_server, SIGTERM);
            int status;
            // Reaps the child, so no zombie stays behind and the server has ended before its
            // folder is taken down by the sandbox.
            waitpid(m_server, &status, 0);
        }
        // The addresses outlive the fixture; cleared, they cannot point a later test at a server
        // that is gone.
        memset(&g_tz, 0, sizeof g_tz);
        Sandbox::TearDown();
    }

    static int FreePort()
    {
        // The port is left at 0 in the bind, which makes the kernel choose a free one. getsockname
        // reads it back in network byte order, hence the ntohs.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, (sockaddr *)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(s, (sockaddr *)&a, &len);
        close(s);
        return ntohs(a.sin_port);
    }

    bool WaitForServer() const
    {
        // Up to 100 attempts 50 ms apart, so about five seconds before giving up. Each attempt
        // takes a new socket, since one whose connect failed cannot portably be used again.
        for (int i = 0; i < 100; ++i) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)m_port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool up = connect(s, (sockaddr *)&a, sizeof a) == 0;
            close(s);
            if (up)
                return true;
            usleep(50000);
        }
        return false;
    }

    // The whole gateway configuration and what the stand-ins were asked.
    std::string Touched() const
    {
        // The middle part holds changes that uci has staged but not committed, so a look-up that
        // stops between set and commit shows up as well.
        return Read("/etc/config/system") + "|" + Read("/tmp/.uci/system") + "|" + Read("/standin.log");
    }

    // -1 means that no server is running. Whoever stops and reaps the server early has to set it
    // back, or TearDown would signal a process number that is no longer ours.
    pid_t m_server = -1;
    int m_port = 0;
};

// Follows one look-up from end to end: the name becomes the pattern America/New.York, its dot
// matches the blank in the table row, the row is kept in /tmp/time_offset, and its two quoted
// texts end up in the configuration.
TEST_F(TimezoneLookUp, ATableAnswerSetsTheZoneAndRestartsTheSystemService)
{
    Write("/www/json", "{\"status\":\"success\",\"timezone\":\"America/New_York\"}");
    bool pending = false;
    CaptureStdout();
    int r = GetTimezoneTable(pending);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(r, 1) << out;
    EXPECT_FALSE(pending);
    std::string config = Read("/etc/config/system");
    EXPECT_NE(config.find("option zonename 'America/New York'"), std::string::npos) << config;
    EXPECT_NE(config.find("option timezone 'EST5EDT,M3.2.0,M11.1.0'"), std::string::npos) << config;
    // The exact comparison also proves that the service was restarted once and not once per
    // option.
    EXPECT_EQ(Read("/standin.log"), "system restart\n");
    EXPECT_EQ(Read("/tmp/time_offset"), "\t{ 'America/New York', 'EST5EDT,M3.2.0,M11.1.0' },\n");
    EXPECT_NE(out.find("Debug : timezone[] = America/New.York\n"), std::string::npos);
    EXPECT_NE(out.find("GetNTPTime server empty!\n"), std::string::npos);
}

// Here the zone name comes out with its underscore, and /tmp/time_offset holds the TZ string alone
// instead of the whole matching line.
TEST_F(TimezoneLookUp, TheDatabaseVariantKeepsTheNameAsTheServiceWritesIt)
{
    Write("/www/json", "{\"timezone\":\"America/New_York\"}");
    bool pending = false;
    CaptureStdout();
    int r = GetTimezoneDatabase(pending);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(r, 1) << out;
    EXPECT_FALSE(pending);
    std::string config = Read("/etc/config/system");
    EXPECT_NE(config.find("option zonename 'America/New_York'"), std::string::npos) << config;
    EXPECT_NE(config.find("option timezone 'EST5EDT,M3.2.0,M11.1.0'"), std::string::npos) << config;
    EXPECT_EQ(Read("/tmp/time_offset"), "EST5EDT,M3.2.0,M11.1.0\n");
}

TEST_F(TimezoneLookUp, HostileOrUselessAnswersTouchNothing)
{
    // Taken once before the loop: no case may change anything, so a trace left by one case would
    // also fail those after it.
    const std::string untouched = Touched();
    struct Case {
        const char *name;
        std::string answer;
        bool table;  // else the database variant
    } cases[] = {
        {"not JSON", "<html>502 Bad Gateway</html>", true},
        {"no member", "{\"status\":\"fail\"}", true},
        {"the word at the very end", std::string(1016, ' ') + "timezone", true},
        {"command in the name", "{\"timezone\":\"America/New_York$(reboot)\"}", false},
        {"backticks", "{\"timezone\":\"`reboot`\"}", false},
        {"quote and semicolon", "{\"timezone\":\"Europe/Bad'; reboot; '\"}", false},
        {"line feed", "{\"timezone\":\"America/New\nYork\"}", false},
        {"200 characters", "{\"timezone\":\"Europe/" + std::string(200, 'x') + "\"}", false},
        {"TZ string outside its set", "{\"timezone\":\"Europe/Bad\"}", true},
        {"TZ string outside its set (database)", "{\"timezone\":\"Europe/Bad\"}", false},
        {"table line with one quote", "{\"timezone\":\"Europe/One_Quote\"}", true},
        {"no table line", "{\"timezone\":\"Mars/Olympus\"}", true},
        {"empty answer", "", true},
    };
    // The cases stop at different stages. Mars/Olympus passes the pattern step and finds no row;
    // Europe/One_Quote finds its row, which then fails to parse; Europe/Bad gets as far as a TZ
    // string, CET;reboot, that the character check refuses.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Write("/www/json", c.answer);
        bool pending = false;
        CaptureStdout();
        int r = c.table ? GetTimezoneTable(pending) : GetTimezoneDatabase(pending);
        GetCapturedStdout();
        EXPECT_EQ(r, 0);
        EXPECT_TRUE(pending);  // tried again after the next cycle
        EXPECT_EQ(Touched(), untouched);
    }
}

// What comes from outside is bounded: an answer or a table too large (its
// length announced: curl refuses it before a byte is written) or holding a
// NUL gives up with one line, leaves nothing of it in /tmp and the flag
// set; an answer of exactly the limit is still taken.
TEST_F(TimezoneLookUp, OversizedOrBinaryDownloadsAreRefusedWithOneLine)
{
    using namespace std::string_literals;
    // This text is 31 bytes long. Padding it with 16384 - 31 = 16353 blanks gives exactly the
    // limit, and one more blank goes over it, so the first two cases differ in nothing but length.
    // The s suffix on the NUL cases keeps the bytes after the NUL, which a plain literal would
    // lose on conversion to std::string.
    const std::string geo = "{\"timezone\":\"America/New_York\"}";
    const std::string table = Read("/www/tzdata.lua"), database = Read("/www/timezones.db");
    // 2097152 bytes, twice the 1048576 allowed for a table.
    const std::string big(2 * 1048576, 'x');
    struct Case {
        const char *name;
        std::string answer, table;
        bool table_variant;
        const char *line;  // nullptr: the look-up works
    } cases[] = {
        {"answer of 16 KiB", geo + std::string(16384 - geo.size(), ' '), table, true, nullptr},
        {"answer one byte over", geo + std::string(16385 - geo.size(), ' '), table, true,
         "answer over 16384 bytes"},
        {"answer of megabytes", geo + big, database, false, "answer over 16384 bytes"},
        {"NUL in the answer", "{\"x\":\"\0\","s + geo.substr(1), table, true,
         "answer holds a NUL byte"},
        {"table of megabytes", geo, table + "-- " + big + "\n", true, "table over 1048576 bytes"},
        {"database of megabytes", geo, big + "\n" + database, false, "table over 1048576 bytes"},
        {"NUL in the table", geo, "\t{ 'America/New York',\0 'X' },\n"s + table, true,
         "table holds a NUL byte"},
        {"NUL in the database", geo, "Africa/Abidjan\0GMT0\n"s + database, false,
         "table holds a NUL byte"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first case succeeds and changes the configuration, so staged changes, configuration
        // and service log are all reset before the snapshot is taken.
        RemoveFile("/tmp/.uci/system");
        Write("/etc/config/system", "config system\n\toption hostname 'gw'\n\n"
                                    "config timeserver 'ntp'\n");
        RemoveFile("/standin.log");
        const std::string untouched = Touched();
        Write("/www/json", c.answer);
        Write(c.table_variant ? "/www/tzdata.lua" : "/www/timezones.db", c.table);
        bool pending = false;
        CaptureStdout();
        int r = c.table_variant ? GetTimezoneTable(pending) : GetTimezoneDatabase(pending);
        std::string out = GetCapturedStdout();
        EXPECT_FALSE(Exists("/tmp/timezone"));
        EXPECT_FALSE(Exists("/tmp/timezone_table"));
        if (c.line == nullptr) {
            EXPECT_EQ(r, 1) << out;
            EXPECT_FALSE(pending);
            // The counterpart to the equality check below: it shows that Touched does notice a
            // look-up that works.
            EXPECT_NE(Touched(), untouched);
            EXPECT_EQ(out.find("Time zone look-up failed"), std::string::npos) << out;
            continue;
        }
        EXPECT_EQ(r, 0) << out;
        EXPECT_TRUE(pending);  // tried again after the next cycle
        EXPECT_EQ(Touched(), untouched);
        const std::string line = std::string("Time zone look-up failed: ") + c.line + "\n";
        // The second search starts one past the first hit, so a repeated or an additional failure
        // message fails the test.
        size_t at = out.find(line);
        EXPECT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.find("Time zone look-up failed", at + 1), std::string::npos) << out;
    }
    Write("/www/tzdata.lua", table);
    Write("/www/timezones.db", database);
}

// The matches of an earlier look-up are never taken for this one's: when
// they cannot be replaced (a folder where the file is written aside), the
// look-up gives up.
TEST_F(TimezoneLookUp, MatchesThatCannotBeReplacedAreNotUsed)
{
    Write("/www/json", "{\"timezone\":\"America/New_York\"}");
    // Indexed by the loop variable, each in the notation its variant reads. Both are valid matches
    // for another zone, so a look-up that used them would succeed and set GMT0.
    const char *const stale[] = {"GMT0\n", "\t{ 'Africa/Abidjan', 'GMT0' },\n"};
    // A folder cannot be opened for writing, and with an entry inside it cannot be removed by a
    // plain rmdir or replaced by a rename either.
    MakeDirs("/tmp/.time_offset.tmp/held");
    for (int table = 0; table < 2; ++table) {
        SCOPED_TRACE(table ? "table" : "database");
        Write("/tmp/time_offset", stale[table]);
        const std::string untouched = Touched();
        bool pending = false;
        CaptureStdout();
        int r = table ? GetTimezoneTable(pending) : GetTimezoneDatabase(pending);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(r, 0) << out;
        EXPECT_TRUE(pending);
        EXPECT_EQ(Touched(), untouched);
        EXPECT_NE(out.find("Write /tmp/time_offset fail!\n"), std::string::npos) << out;
    }
}

TEST_F(TimezoneLookUp, NoServerOrNoCurlLeavesThePendingFlag)
{
    Write("/www/json", "{\"timezone\":\"America/New_York\"}");
    const std::string untouched = Touched();
    struct Case {
        const char *name;
        std::string path;
        bool server;
    } cases[] = {
        {"server gone", std::string(DLZ655_SOURCE_DIR) + "/tools/standins:/usr/bin:/bin", false},
        {"curl missing", std::string(DLZ655_SOURCE_DIR) + "/tools/standins", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.server && m_server > 0) {
            kill(m_server, SIGTERM);
            int status;
            waitpid(m_server, &status, 0);
            // Tells TearDown that this process has already been reaped.
            m_server = -1;
        }
        SetToolPath(c.path);
        // An answer left by an earlier look-up.
        Write("/tmp/timezone", "{\"timezone\":\"America/New_York\"}");
        // The file written above would be enough for a successful look-up, so the result 0 depends
        // on its being removed or ignored when the download fails.
        bool pending = false;
        CaptureStdout();
        EXPECT_EQ(GetTimezoneTable(pending), 0);
        std::string out = GetCapturedStdout();
        EXPECT_TRUE(pending);
        // No answer file: nothing of an earlier look-up is read instead.
        EXPECT_NE(out.find("Open /tmp/timezone fail!"), std::string::npos) << out;
        EXPECT_EQ(Touched(), untouched);
    }
}

// A uci that refuses: nothing committed, the service not restarted, the
// look-up tried again after the next cycle.
TEST_F(TimezoneLookUp, AFailingUciLeavesThePendingFlag)
{
    Write("/www/json", "{\"timezone\":\"America/New_York\"}");
    const std::string untouched = Touched();
    mkdir(Host("/bin").c_str(), 0755);
    Write("/bin/uci", "#!/bin/sh\necho \"uci: Invalid argument\" >&2\nexit 1\n");
    chmod(Host("/bin/uci").c_str(), 0755);
    // The sandbox's /bin comes first, so the failing script is found before the uci in
    // tools/standins, while curl is still found further along the path.
    SetToolPath(Host("/bin") + ":" + std::string(DLZ655_SOURCE_DIR) + "/tools/standins:/usr/bin:/bin");
    for (bool table : {true, false}) {
        SCOPED_TRACE(table ? "table" : "database");
        bool pending = false;
        CaptureStdout();
        int r = table ? GetTimezoneTable(pending) : GetTimezoneDatabase(pending);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(r, 0) << out;
        EXPECT_TRUE(pending);
        EXPECT_NE(out.find("SetTimezone: uci set failed"), std::string::npos) << out;
        // The time request comes after the zone has been set, so it must not be reached when uci
        // refuses.
        EXPECT_EQ(out.find("Get NTP Time"), std::string::npos) << out;
        EXPECT_EQ(Touched(), untouched);
    }
}

// Unlike a failure, which sets the flag to ask for another attempt, an empty address is a setting:
// the result is 0 as well, but the flag stays clear. The table and database addresses are still
// set, so the geolocation address alone decides.
TEST_F(TimezoneLookUp, AnEmptyAddressTurnsTheLookUpOff)
{
    g_tz.geo[0] = '\0';
    bool pending = false;
    CaptureStdout();
    EXPECT_EQ(GetTimezoneTable(pending), 0);
    std::string out = GetCapturedStdout();
    EXPECT_FALSE(pending);  // not tried again
    EXPECT_NE(out.find("Time zone look-up off: no geolocation address set\n"), std::string::npos);
}

}  // namespace
