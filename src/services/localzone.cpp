// Local time from the zone the gateway keeps in /etc/TZ. OpenWrt writes
// that file from its system configuration; neither glibc nor upstream musl
// reads it, so without TZ in the environment every slot, day folder and
// log hour would be named in UTC.
#include "services/places.h"
#include "services/services.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char UTC_ZONE[] = "UTC0";

int LocalZoneText(const char *content, size_t len, char *zone, size_t size)
{
    if (zone == nullptr || size == 0)
        return LOCAL_ZONE_REFUSED;
    zone[0] = '\0';
    if (len > LOCAL_ZONE_MAX)
        return LOCAL_ZONE_LONG;
    // As the system service writes it: one line with its line end.
    while (len > 0 && (content[len - 1] == '\n' || content[len - 1] == '\r'))
        --len;
    if (len == 0)
        return LOCAL_ZONE_EMPTY;
    if (len >= size || memchr(content, '\0', len) != nullptr)
        return LOCAL_ZONE_REFUSED;
    memcpy(zone, content, len);
    zone[len] = '\0';
    // It becomes TZ of every tool the daemon runs, too: nothing a shell
    // or a zone-file path could read more into.
    if (!TzStringOk(zone)) {
        zone[0] = '\0';
        return LOCAL_ZONE_REFUSED;
    }
    return LOCAL_ZONE_SET;
}

namespace {

// What one look at the file found: its stat, and what was read from it.
struct Sighting {
    bool stated;  // stat succeeded
    int error;    // errno of a failed stat or read
    dev_t dev;
    ino_t ino;
    mode_t mode;
    off_t size;
    struct timespec mtime, ctime;
    int outcome;  // LOCAL_ZONE_*, or LOCAL_ZONE_MISSING etc. below
    size_t len;
    char content[LOCAL_ZONE_MAX + 1];
};

enum { LOCAL_ZONE_MISSING = 10, LOCAL_ZONE_NOT_FILE, LOCAL_ZONE_UNREADABLE };

struct ZoneState {
    bool started;
    bool from_environment;
    bool seen;  // last holds a sighting
    Sighting last;
    char zone[LOCAL_ZONE_MAX + 1];  // in force; "" is UTC
};

ZoneState s_zone;

bool SameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameStat(const Sighting &a, const Sighting &b)
{
    if (a.stated != b.stated)
        return false;
    if (!a.stated)
        return a.error == b.error;
    return a.dev == b.dev && a.ino == b.ino && a.mode == b.mode && a.size == b.size &&
           SameTime(a.mtime, b.mtime) && SameTime(a.ctime, b.ctime);
}

bool SameFinding(const Sighting &a, const Sighting &b)
{
    return a.outcome == b.outcome && a.error == b.error && a.len == b.len &&
           memcmp(a.content, b.content, a.len) == 0;
}

void Stat(const HostPath &path, Sighting &s)
{
    struct stat st;
    memset(&s, 0, sizeof s);
    s.stated = path.ok() && stat(path.c_str(), &st) == 0;
    if (!s.stated) {
        s.error = path.ok() ? errno : ENAMETOOLONG;
        return;
    }
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.mode = st.st_mode;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
}

// The content of a file that is there: at most one byte more than a zone
// may have, so that an over-long one is known as such. Non-blocking, so a
// pipe put there never stalls the tick.
void Read(const HostPath &path, Sighting &s)
{
    if (!s.stated) {
        s.outcome = s.error == ENOENT || s.error == ENOTDIR ? LOCAL_ZONE_MISSING
                                                           : LOCAL_ZONE_UNREADABLE;
        return;
    }
    if (!S_ISREG(s.mode)) {
        s.outcome = LOCAL_ZONE_NOT_FILE;
        return;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        s.error = fd < 0 ? errno : 0;
        s.outcome = fd < 0 ? LOCAL_ZONE_UNREADABLE : LOCAL_ZONE_NOT_FILE;
        if (fd >= 0)
            close(fd);
        return;
    }
    while (s.len < sizeof s.content) {
        ssize_t n = read(fd, s.content + s.len, sizeof s.content - s.len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            s.error = errno;
            s.outcome = LOCAL_ZONE_UNREADABLE;
            close(fd);
            return;
        }
        if (n == 0)
            break;
        s.len += (size_t)n;
    }
    close(fd);
    s.outcome = LOCAL_ZONE_SET;  // judged by LocalZoneText
}

void Use(const char *zone)
{
    snprintf(s_zone.zone, sizeof s_zone.zone, "%s", zone);
    setenv("TZ", zone[0] != '\0' ? zone : UTC_ZONE, 1);
    tzset();
}

// One console line and one system-log line for each new finding.
void Say(const char *outcome)
{
    char line[LOCAL_ZONE_MAX + 128];
    snprintf(line, sizeof line, "DataLogger GetLocalZone() : %s", outcome);
    puts(line);
    SaveLogLater(line);
}

}  // namespace

int FollowLocalZone()
{
    if (!s_zone.started) {
        s_zone.started = true;
        // A zone given to the process is the operator's choice: kept.
        const char *env = getenv("TZ");
        s_zone.from_environment = env != nullptr && env[0] != '\0';
        if (!s_zone.from_environment)
            Use("");
    }
    if (s_zone.from_environment)
        return 0;

    HostPath path(LOCAL_ZONE_FILE);
    Sighting now;
    Stat(path, now);
    if (s_zone.seen && SameStat(now, s_zone.last))
        return 0;
    Read(path, now);
    // Touched or replaced by the same text: nothing new to use or say.
    if (s_zone.seen && SameFinding(now, s_zone.last)) {
        s_zone.last = now;
        return 0;
    }
    s_zone.last = now;
    s_zone.seen = true;

    char before[sizeof s_zone.zone];
    snprintf(before, sizeof before, "%s", s_zone.zone);
    // What the finding gives: a zone to use ("" is UTC), or none (the zone
    // in force is kept), and why.
    char zone[sizeof s_zone.zone];
    const char *use = nullptr;
    char why[64];
    switch (now.outcome) {
    case LOCAL_ZONE_MISSING:
        use = "";
        snprintf(why, sizeof why, "missing");
        break;
    case LOCAL_ZONE_NOT_FILE:
        snprintf(why, sizeof why, "is not a file");
        break;
    case LOCAL_ZONE_UNREADABLE:
        snprintf(why, sizeof why, "unreadable (%s)", strerror(now.error));
        break;
    default:
        switch (LocalZoneText(now.content, now.len, zone, sizeof zone)) {
        case LOCAL_ZONE_SET:
            use = zone;
            break;
        case LOCAL_ZONE_EMPTY:
            use = "";
            snprintf(why, sizeof why, "empty");
            break;
        case LOCAL_ZONE_LONG:
            snprintf(why, sizeof why, "over %d bytes", (int)LOCAL_ZONE_MAX);
            break;
        default:
            snprintf(why, sizeof why, "is not a TZ string");
            break;
        }
    }
    char text[LOCAL_ZONE_MAX + 96];
    if (use == nullptr)
        snprintf(text, sizeof text, "%s %s, %s kept", LOCAL_ZONE_FILE, why,
                 s_zone.zone[0] != '\0' ? s_zone.zone : "UTC");
    else if (use[0] != '\0')
        snprintf(text, sizeof text, "TZ %s from %s", use, LOCAL_ZONE_FILE);
    else
        snprintf(text, sizeof text, "%s %s, UTC", LOCAL_ZONE_FILE, why);
    if (use != nullptr)
        Use(use);
    Say(text);
    return strcmp(before, s_zone.zone) != 0 ? 1 : 0;
}
