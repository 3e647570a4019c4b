// Hourly system-log files below the storage root, and the debug printers
// that put progress and frame dumps on standard output.
#include "services/services.h"

#include <cstdarg>
#include <cstring>
#include <sys/stat.h>

FILE *syslog_fd = nullptr;

static const char FALLBACK_SYSLOG[] = "/tmp/test/SYSLOG";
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

int OpenLog(const char *base, const struct tm *now)
{
    if (syslog_fd != nullptr)
        return 1;
    if (base == nullptr || now == nullptr)
        return 2;

    char day[4096], hour[4096];
    if (!EnsureFolder(base))
        return 2;
    snprintf(day, sizeof day, "%s/%4d%02d%02d", base, now->tm_year + 1900, now->tm_mon + 1,
             now->tm_mday);
    if (!EnsureFolder(day))
        return 3;
    if (snprintf(hour, sizeof hour, "%s/%02d", day, now->tm_hour) < (int)sizeof hour)
        syslog_fd = HostOpen(hour, "ab");
    if (syslog_fd != nullptr)
        return 0;

    printf("SaveLog() open %s fail!\n", hour);
    if (!HostExists(FALLBACK_SYSLOG)) {
        if (HostMkdir(FALLBACK_SYSLOG, 0755) != 0) {
            printf("mkdir /tmp/test/SYSLOG fail!\n");
            return 4;
        }
        printf("mkdir %s OK\n", FALLBACK_SYSLOG);
    }
    snprintf(day, sizeof day, "%s/%4d%02d%02d", FALLBACK_SYSLOG, now->tm_year + 1900,
             now->tm_mon + 1, now->tm_mday);
    if (!EnsureFolder(day))
        return 5;
    if (snprintf(hour, sizeof hour, "%s/%02d", day, now->tm_hour) < (int)sizeof hour)
        syslog_fd = HostOpen(hour, "ab");
    return 6;
}

int SaveLog(const char *message, const struct tm *now)
{
    if (message == nullptr || strlen(message) > (size_t)MAX_MESSAGE)
        return 2;
    if (syslog_fd == nullptr || now == nullptr)
        return 1;
    fprintf(syslog_fd, "%02d:%02d:%02d, %s\n", now->tm_hour, now->tm_min, now->tm_sec, message);
    return 0;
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
}

void writeLog(const char *message)
{
    printf("debug: %s \n", message != nullptr ? message : "");
}

void DebugPrint(const uint8 *data, int len, const char *label)
{
    // A long dump is split over several lines with the same label, each
    // built in a bounded buffer; nothing is cut.
    enum { LINE = 4096, PER_BYTE = 5, PER_LINE = 800 };
    char line[LINE];
    const char *head = (label != nullptr && label[0] != '\0') ? label : "undef";
    if (data == nullptr || len < 0)
        len = 0;
    int at = 0;
    do {
        int n = snprintf(line, sizeof line, "%.*s : ", LINE - PER_LINE * PER_BYTE - 16, head);
        int end = at + PER_LINE < len ? at + PER_LINE : len;
        for (; at < end; ++at)
            n += snprintf(line + n, sizeof line - (size_t)n, " 0x%02X", data[at]);
        puts(line);
    } while (at < len);
}
