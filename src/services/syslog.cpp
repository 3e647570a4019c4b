// Hourly system-log files below the storage root, and the debug printers
// that put progress and frame dumps on standard output.
#include "services/places.h"
#include "services/services.h"

#include <cstdarg>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

FILE *syslog_fd = nullptr;

enum { PATH_MAX_LOG = 4096 };
static const int MAX_MESSAGE = 4084;  // "%02d:%02d:%02d, " + message + "\n" fits 4096

int EnsureFolder(const char *path)
{
    if (HostExists(path))
        return 1;
    printf("%s not exist, run mkdir!\n", path);
    if (HostMkdir(path, 0755) != 0) {
        printf("mkdir %s fail!\n", path);
        return 0;
    }
    printf("mkdir %s OK\n", path);
    return 1;
}

// What the open file is: the stream OpenLog opened, the base it was opened
// for (the family's, even when the file lies in the fallback), its hour and
// its path. A stream set from elsewhere is written as it is.
static FILE *s_file;
static char s_base[PATH_MAX_LOG];
static char s_path[PATH_MAX_LOG];
static int s_year, s_mon, s_mday, s_hour;
static bool s_in_fallback;

static bool SameHour(const struct tm *now)
{
    return now->tm_year == s_year && now->tm_mon == s_mon && now->tm_mday == s_mday &&
           now->tm_hour == s_hour;
}

// Lines said while no log was open (SaveLogLater), one after the other.
static char s_later[2048];
static size_t s_later_len;

void SaveLogLater(const char *message)
{
    if (message == nullptr)
        return;
    size_t n = strlen(message);
    if (n + 1 > sizeof s_later - s_later_len)
        return;
    memcpy(s_later + s_later_len, message, n);
    s_later[s_later_len + n] = '\0';
    s_later_len += n + 1;
}

static void DropPartialLine(size_t written);

static void WriteLater(const struct tm *now)
{
    char line[sizeof s_later + 16];
    for (size_t at = 0; at < s_later_len; at += strlen(s_later + at) + 1) {
        int n = snprintf(line, sizeof line, "%02d:%02d:%02d, %s\n", now->tm_hour, now->tm_min,
                         now->tm_sec, s_later + at);
        size_t written = fwrite(line, 1, (size_t)n, syslog_fd);
        if (written != (size_t)n) {
            // The file cannot take them: they were on the console already.
            DropPartialLine(written);
            break;
        }
    }
    s_later_len = 0;
}

// Opens folder/HH for appending; the stream is unbuffered, so that every
// line is written (or known to have failed) when SaveLog returns.
static bool OpenHourFile(const char *day, const struct tm *now, bool fallback)
{
    if (snprintf(s_path, sizeof s_path, "%s/%02d", day, now->tm_hour) >= (int)sizeof s_path)
        return false;
    syslog_fd = HostOpen(s_path, "ab");
    if (syslog_fd == nullptr)
        return false;
    setvbuf(syslog_fd, nullptr, _IONBF, 0);
    s_file = syslog_fd;
    s_year = now->tm_year;
    s_mon = now->tm_mon;
    s_mday = now->tm_mday;
    s_hour = now->tm_hour;
    s_in_fallback = fallback;
    WriteLater(now);
    return true;
}

// The fallback tree's log folder, named as below every root.
static const char *FallbackSyslog()
{
    static char path[sizeof FALLBACK_ROOT + 8];
    if (path[0] == '\0')
        snprintf(path, sizeof path, "%s/SYSLOG", FALLBACK_ROOT);
    return path;
}

// The hour file below /tmp/test/SYSLOG: 4, 5 or 6 as OpenLog.
static int OpenFallback(const struct tm *now)
{
    const char *folder = FallbackSyslog();
    if (!HostExists(folder)) {
        if (HostMkdir(folder, 0755) != 0) {
            printf("mkdir %s fail!\n", folder);
            return 4;
        }
        printf("mkdir %s OK\n", folder);
    }
    char day[PATH_MAX_LOG];
    snprintf(day, sizeof day, "%s/%4d%02d%02d", folder, now->tm_year + 1900,
             now->tm_mon + 1, now->tm_mday);
    if (!EnsureFolder(day))
        return 5;
    OpenHourFile(day, now, true);
    return 6;
}

int OpenLog(const char *base, const struct tm *now)
{
    if (syslog_fd != nullptr)
        return 1;
    if (base == nullptr || now == nullptr)
        return 2;
    snprintf(s_base, sizeof s_base, "%s", base);

    char day[PATH_MAX_LOG];
    int failed = 0;
    if (!EnsureFolder(base)) {
        failed = 2;
    } else {
        snprintf(day, sizeof day, "%s/%4d%02d%02d", base, now->tm_year + 1900, now->tm_mon + 1,
                 now->tm_mday);
        if (!EnsureFolder(day))
            failed = 3;
    }
    if (failed == 0) {
        if (OpenHourFile(day, now, false))
            return 0;
        printf("SaveLog() open %s fail!\n", s_path);
    } else if (strcmp(base, FallbackSyslog()) == 0) {
        return failed;  // the fallback itself cannot hold it
    }
    // A root that cannot hold the log (no folder, a plain file where the
    // folder should be, the hour file refused): the log goes below /tmp/test.
    return OpenFallback(now);
}

// The size of the open file less the bytes of a line only partly written,
// so that a cut line does not stay behind.
static void DropPartialLine(size_t written)
{
    struct stat st;
    int fd = fileno(syslog_fd);
    if (written > 0 && fstat(fd, &st) == 0 && st.st_size >= (off_t)written)
        (void)!ftruncate(fd, st.st_size - (off_t)written);
}

int SaveLog(const char *message, const struct tm *now)
{
    if (message == nullptr || strlen(message) > (size_t)MAX_MESSAGE)
        return 2;
    if (syslog_fd == nullptr || now == nullptr)
        return 1;
    bool ours = syslog_fd == s_file;
    // A line goes into the file of the hour it is stamped with.
    if (ours && !SameHour(now)) {
        CloseLog();
        char base[PATH_MAX_LOG];
        snprintf(base, sizeof base, "%s", s_base);
        OpenLog(base, now);
        if (syslog_fd == nullptr)
            return 1;
    }
    char line[4096];
    int n = snprintf(line, sizeof line, "%02d:%02d:%02d, %s\n", now->tm_hour, now->tm_min,
                     now->tm_sec, message);
    size_t written = fwrite(line, 1, (size_t)n, syslog_fd);
    if (written == (size_t)n)
        return 0;

    // Not written (a full stick, a storage gone): not there, then below
    // /tmp/test, with a line that says why. A line the fallback cannot take
    // is dropped; the file stays open for the lines that may fit later.
    if (!ours)
        return 1;
    printf("SaveLog() write %s fail!\n", s_path);
    DropPartialLine(written);
    if (s_in_fallback)
        return 1;
    char failed[PATH_MAX_LOG];
    snprintf(failed, sizeof failed, "%s", s_path);
    CloseLog();
    if (OpenFallback(now) != 6 || syslog_fd == nullptr)
        return 1;
    char why[PATH_MAX_LOG + 64];
    int m = snprintf(why, sizeof why, "%02d:%02d:%02d, SaveLog() : write %s Fail\n", now->tm_hour,
                     now->tm_min, now->tm_sec, failed);
    if (m > 0 && m < (int)sizeof why) {
        size_t w = fwrite(why, 1, (size_t)m, syslog_fd);
        if (w != (size_t)m)
            DropPartialLine(w);
    }
    written = fwrite(line, 1, (size_t)n, syslog_fd);
    if (written == (size_t)n)
        return 0;
    printf("SaveLog() write %s fail!\n", s_path);
    DropPartialLine(written);
    return 1;
}

int SaveLogf(const struct tm *now, const char *format, ...)
{
    char message[4096];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    if (n < 0)
        return 2;
    if (n >= (int)sizeof message)
        return 2;  // longer than any entry may be
    return SaveLog(message, now);
}

void CloseLog()
{
    if (syslog_fd != nullptr) {
        fclose(syslog_fd);
        syslog_fd = nullptr;
    }
    s_file = nullptr;
}

void writeLog(const char *message)
{
    printf("debug: %s \n", message != nullptr ? message : "");
}

char *HexByte(char *out, uint8 byte)
{
    static const char DIGITS[] = "0123456789ABCDEF";
    out[0] = DIGITS[byte >> 4];
    out[1] = DIGITS[byte & 0xF];
    return out + 2;
}

void PrintHexBytes(const uint8 *data, int len)
{
    enum { PER_BYTE = 5, CHUNK = 64 };
    char text[CHUNK * PER_BYTE + 1];
    for (int at = 0; at < len;) {
        char *p = text;
        for (int end = at + CHUNK < len ? at + CHUNK : len; at < end; ++at) {
            memcpy(p, "0x", 2);
            p = HexByte(p + 2, data[at]);
            *p++ = ' ';
        }
        fwrite(text, 1, (size_t)(p - text), stdout);
    }
}

void DebugPrint(const uint8 *data, int len, const char *label)
{
    // A long dump is split over several lines with the same label, each
    // built in a bounded buffer (the label cut to fit, then at most PER_LINE
    // bytes of PER_BYTE characters each); no byte is left out.
    enum { LINE = 4096, PER_BYTE = 5, PER_LINE = 800, LABEL = LINE - PER_LINE * PER_BYTE - 16 };
    static_assert(LABEL + 3 + PER_LINE * PER_BYTE < LINE, "a full line fits");
    char line[LINE];
    const char *head = (label != nullptr && label[0] != '\0') ? label : "undef";
    if (data == nullptr || len < 0)
        len = 0;
    int at = 0;
    do {
        size_t cut = strnlen(head, LABEL);
        memcpy(line, head, cut);
        memcpy(line + cut, " : ", 3);
        char *p = line + cut + 3;
        int end = at + PER_LINE < len ? at + PER_LINE : len;
        for (; at < end; ++at) {
            memcpy(p, " 0x", 3);
            p = HexByte(p + 3, data[at]);
        }
        *p = '\0';
        puts(line);
    } while (at < len);
}
