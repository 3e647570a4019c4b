// System services shared by every subsystem: host paths and outside tools,
// the system log and debug printers, the INI settings and the uci reader.
#pragma once

#include "services/clock.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/types.h>

typedef uint8_t uint8;

// ---- host: the sandbox root and outside tools -----------------------------

// Every fixed path of the daemon is logical; DLZ655_ROOT (unset or empty on
// the gateway) is put in front of it where the operating system is called.
class HostPath {
public:
    explicit HostPath(const char *logical);
    const char *c_str() const { return m_path; }
    bool ok() const { return m_ok; }

private:
    char m_path[4096];
    bool m_ok;
};

FILE *HostOpen(const char *logical, const char *mode);
bool HostExists(const char *logical);
int HostMkdir(const char *logical, mode_t mode);  // 0 or -1 as mkdir(2)
long HostFileSize(const char *logical);           // -1 when missing
int HostUnlink(const char *logical);              // 0 or -1 as unlink(2)

bool HostIsFile(const char *logical);             // a regular file is there

// A file that replaces its target whole or not at all: written under a
// temporary name in the target's folder and renamed over the target only
// when every write, the flush, the sync (with sync: a stick, card or flash
// that may lose power) and the close succeeded. On any failure, and when
// it is not committed, the temporary file is removed and the target stays
// as it was.
class FileReplacement {
public:
    FileReplacement(const char *logical, bool sync);
    ~FileReplacement();
    FileReplacement(const FileReplacement &) = delete;
    FileReplacement &operator=(const FileReplacement &) = delete;

    bool ok() const { return m_fd >= 0 && m_error == 0; }
    // 1, or 0 when this or an earlier write failed (nothing will be committed).
    int Write(const void *data, size_t len);
    int Printf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // 1 when the target now holds exactly what was written.
    int Commit();
    int Error() const { return m_error; }  // errno of the first failure, or 0

private:
    void Fail();
    void Abandon();
    int Flush();

    HostPath m_target;
    char m_temp[sizeof(HostPath) + 8];
    int m_fd;
    int m_error;
    bool m_sync;
    size_t m_used;
    char m_buf[4096];
};

// Byte copy judged as a whole, through a FileReplacement: 1 when every byte
// reached the destination; otherwise 0 with errno telling why (ENOENT: the
// source or the destination's folder is missing), and the destination as
// it was.
int CopyFile(const char *from, const char *to, bool sync = false);
// Removes from the folder of a logical path every ".NAME.tmp" that a
// replacement cut short (the daemon killed, the power lost) left there;
// only for folders that no one but the daemon writes, whose files are not
// all replaced again under the same name.
void RemoveCutReplacements(const char *logical);
int RemoveFile(const char *logical);  // 1 removed or absent, 0 failed
// Creates one folder level (mode 0755) when stat finds nothing, saying so on
// the console: 1 when it exists or was made, 0 when mkdir failed.
int EnsureFolder(const char *logical);
void SyncAll();

// Runs argv[0] (looked up on PATH unless it holds a '/', then a logical
// path) with no shell; standard output goes to out, at most outsize - 1
// bytes, NUL-terminated. The child is killed after timeout_ms.
// Returns the number of bytes read, or -1 when the tool could not start
// (a child that exits 127 without output is taken as a failed exec).
// *exit_status, when given, is the tool's exit code (-1: killed, not started).
// file_limit > 0: no file the tool writes grows past that many bytes.
int RunTool(const char *const argv[], char *out, int outsize, int timeout_ms,
            int *exit_status = nullptr, long file_limit = 0);

// ---- syslog: hourly system log and debug output ----------------------------

extern FILE *syslog_fd;

int OpenLog(const char *base, const struct tm *now);  // 0..6
int SaveLog(const char *message, const struct tm *now);
// SaveLog of a printf-style message (formed in a 4096-byte buffer).
int SaveLogf(const struct tm *now, const char *format, ...) __attribute__((format(printf, 2, 3)));
void CloseLog();
// A line for the system log from outside a cycle, when no log is open:
// written, stamped with the opening time, into the next file OpenLog opens
// (as many as 2 KB of such lines are held; more are dropped).
void SaveLogLater(const char *message);
void writeLog(const char *message);
void DebugPrint(const uint8 *data, int len, const char *label);
// The byte as two upper-case hexadecimal digits, no NUL; returns the end.
// Byte dumps are formed with it: snprintf per byte costs more than the
// exchange they show.
char *HexByte(char *out, uint8 byte);
// "0xXX " for each of the bytes on the console, no line end.
void PrintHexBytes(const uint8 *data, int len);

// ---- settings: INI file and the settle delay -------------------------------

struct GlobalSettings {
    int delay1;
    int delay2;
    int g_delay3;  // microseconds, the settle wait after a transmission
    int fetchtime;
};
extern GlobalSettings g_global;

// dlsetting collect_on_arrival, read every cycle: the collectors take an
// answer as soon as its bytes are there instead of at their fixed steps.
// 0 (off) unless set to 1.
extern int g_on_arrival;

enum { DLDATA_SIZE = 210, DLDATA_MAC = 0, DLDATA_PLCID = 18, DLDATA_INTERNAL_IP = 50,
       DLDATA_EXTERNAL_IP = 66 };
extern uint8 g_dlData[DLDATA_SIZE];

int initenv(const char *path);

// ---- uci: options of the gateway's configuration ---------------------------

// "uci get OPTION": the first line of its output, at most size - 1
// characters, without its line end. Returns -1 when the tool could not
// start, else the length (0 when the option is missing or empty).
int UciGet(const char *option, char *buf, int size);
// Parses the first line with "%d": 1 stored into *value, 0 left unchanged,
// -1 when the tool could not start.
int UciGetInt(const char *option, int *value);
// Runs "uci -q show PACKAGE" once; until UciForget (or the next UciShow),
// UciGet answers the options of that package from what it printed, with
// the same results. 1 held, 0 held but the package is missing or empty,
// -1 not held (the tool could not start): reads then run "uci get".
int UciShow(const char *package);
bool UciHeld(const char *package);
void UciForget();

// The dlsetting values that every device family keeps its own copy of.
struct DLConfig {
    char m_sms_server[128];
    int m_sms_port;
    int m_sample_time;
    int m_delay_time_1;
    int m_delay_time_2;  // native family only
    int m_com_port;
    int m_baud;
    int m_data_bits;
    char m_parity[8];
    int m_stop_bits;
};

// native selects the native family's labels and its second delay.
int GetDLConfig(DLConfig &cfg, bool native);
int CheckConfig(DLConfig &cfg);
void GetMAC();

// ---- tools that run on their own -------------------------------------------

// Starts argv[0] as RunTool does, without waiting and without reading its
// output: its process id, or -1 when it could not start.
pid_t StartTool(const char *const argv[]);
// True while the tool has not ended (an ended one is reaped).
bool ToolRunning(pid_t pid);
// Ends a tool that is still running (SIGTERM, then SIGKILL) and reaps it.
void EndTool(pid_t pid);

// ---- local time: the zone the gateway keeps in /etc/TZ --------------------

enum { LOCAL_ZONE_MAX = 256 };  // bytes of the file, its line end included
enum { LOCAL_ZONE_SET = 1, LOCAL_ZONE_EMPTY = 0, LOCAL_ZONE_LONG = -1, LOCAL_ZONE_REFUSED = -2 };
// The zone of a file's content (len bytes): its line end dropped, then a
// TZ string (TzStringOk) copied into zone (size bytes at most) for
// LOCAL_ZONE_SET; "" in zone otherwise.
int LocalZoneText(const char *content, size_t len, char *zone, size_t size);
// Called at the start and at every tick. Unless TZ was in the environment
// at the first call, TZ follows /etc/TZ whenever its stat changed: a
// missing or empty file is UTC, a file that holds no usable zone leaves
// the zone in force. Each new finding is said in one console line and one
// system-log line. 1 when the zone in force changed.
int FollowLocalZone();

// ---- time services ---------------------------------------------------------

// Addresses of the outside sources, from the INI file (section morvek); an
// empty one turns the look-up off.
struct TimeZoneSources {
    char geo[256];       // IP-geolocation service, JSON answer with "timezone"
    char table[256];     // the native family's zone table: { 'Zone Name', 'TZ' }
    char database[256];  // the other families' two columns: zone name, TZ
};
extern TimeZoneSources g_tz;

// The two variants of the look-up; pending is the family's flag, set while
// the look-up has not succeeded. 1 when the time zone was set.
int GetTimezoneTable(bool &pending);
int GetTimezoneDatabase(bool &pending);
void SetTimezone(const char *zonename, const char *timezone);
void GetNTPTime();
// GetLocalTime's console lines for the time just taken.
void PrintLocalTime(const struct tm *t);

// Their pieces. The search pattern of a geolocation answer: letters, digits
// and "/" kept, "+" and "-" kept before a digit, anything else "."; its
// length, or -1 without a "timezone" member.
int TimezonePattern(const char *answer, char *pattern, int size);
// The zone name of an answer as it stands (up to the next double quote).
int ZoneNameOf(const char *answer, char *zone, int size);
// grep -i: the pattern anywhere in the line, a "." matching any character
// when any_dot.
bool LineMatches(const char *line, const char *pattern, bool any_dot);
// The zone name and TZ string between single quotes of a table line: 1
// when both were found.
int ParseZoneLine(const char *text, char *zone, char *tz, int size);
bool ZoneNameOk(const char *zone, bool blanks);
bool TzStringOk(const char *tz);
bool NtpServerOk(const char *name);
