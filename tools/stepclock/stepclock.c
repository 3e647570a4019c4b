/* A clock for a run that must repeat byte for byte: preloaded into the
 * daemon (LD_PRELOAD), it makes the time a function of the sleeps alone.
 * Every read of the time (time, gettimeofday, clock_gettime) gives the start
 * plus the sum of all sleeps so far; a sleep (sleep, usleep, nanosleep,
 * clock_nanosleep) adds its length to that sum and really sleeps only a part
 * of it (1/STEPCLOCK_SPEED), but never less than STEPCLOCK_FLOOR_MS: a plant
 * simulator on the real clock has answered by then, even on a loaded
 * machine, so whether an answer is in at a look after a sleep does not
 * depend on the machine (a settle wait of 100 us, a tenth of it real, would
 * race the simulator's answer). A poll that times out counts as a sleep of its
 * timeout; one that returns early counts as no time, so the work done and
 * the waits cut short by an answer never move the clock.
 *
 * libfaketime's sped-up clock follows the real one, so a stamp in seconds
 * moves with the load of the machine; this clock does not.
 *
 *   STEPCLOCK_START  the start, seconds since the epoch (UTC)
 *   STEPCLOCK_SPEED  real sleep = the sleep / this (default 10)
 *   STEPCLOCK_FLOOR_MS  the shortest real sleep (default 20): the time a
 *                    device surely answers in
 *   STEPCLOCK_STATE  a file holding the clock, shared by all processes that
 *                    preload this (the tools the daemon runs keep in step);
 *                    without it each process has its own.
 *   STEPCLOCK_STOP   seconds since the epoch: the first process to load this
 *                    gets SIGTERM when a sleep of its would reach that time,
 *                    so a run ends at the same point of its work each time,
 *                    which no kill from outside can promise. Its children do
 *                    not inherit the setting.
 *
 * Build: cc -O2 -shared -fPIC -o stepclock.so stepclock.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define NS 1000000000LL
/* Monotonic clocks start here: any fixed value will do. */
#define MONOTONIC_BASE (1000000LL * NS)

static int64_t g_local;
static int64_t *g_elapsed = &g_local;  /* ns slept so far */
static int64_t g_start;                /* ns since the epoch */
static int64_t g_stop;                 /* ns since the epoch; 0: none */
static long g_speed = 10;
static int64_t g_floor = 20 * 1000000LL;
static int g_ready;
static int (*real_nanosleep)(const struct timespec *, struct timespec *);
static int (*real_poll)(struct pollfd *, nfds_t, int);
static int (*real_clock_gettime)(clockid_t, struct timespec *);

static void setup(void)
{
    if (g_ready)
        return;
    g_ready = 1;
    /* POSIX's way to take a function from dlsym */
    *(void **)&real_nanosleep = dlsym(RTLD_NEXT, "nanosleep");
    *(void **)&real_poll = dlsym(RTLD_NEXT, "poll");
    *(void **)&real_clock_gettime = dlsym(RTLD_NEXT, "clock_gettime");
    const char *s = getenv("STEPCLOCK_START");
    g_start = s != NULL ? strtoll(s, NULL, 10) * NS : 0;
    s = getenv("STEPCLOCK_SPEED");
    if (s != NULL && atol(s) > 0)
        g_speed = atol(s);
    s = getenv("STEPCLOCK_FLOOR_MS");
    if (s != NULL && atol(s) >= 0)
        g_floor = atol(s) * 1000000LL;
    s = getenv("STEPCLOCK_STOP");
    if (s != NULL) {
        g_stop = strtoll(s, NULL, 10) * NS;
        unsetenv("STEPCLOCK_STOP");
    }
    s = getenv("STEPCLOCK_STATE");
    if (s != NULL && *s != '\0') {
        int fd = open(s, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (ftruncate(fd, sizeof(int64_t)) == 0) {
                void *m = mmap(NULL, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (m != MAP_FAILED)
                    g_elapsed = (int64_t *)m;
            }
            close(fd);
        }
    }
}

static int64_t elapsed(void)
{
    setup();
    return __atomic_load_n(g_elapsed, __ATOMIC_SEQ_CST);
}

static void stop_at(int64_t ns)
{
    if (g_stop > 0 && g_start + elapsed() + ns >= g_stop)
        raise(SIGTERM);
}

static void advance(int64_t ns)
{
    setup();
    if (ns <= 0)
        return;
    stop_at(ns);
    int64_t real = ns / g_speed;
    if (real < g_floor)
        real = g_floor;
    struct timespec ts = {(time_t)(real / NS), (long)(real % NS)};
    while (real_nanosleep != NULL && real_nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
    __atomic_add_fetch(g_elapsed, ns, __ATOMIC_SEQ_CST);
}

static int is_monotonic(clockid_t clk)
{
    return clk == CLOCK_MONOTONIC || clk == CLOCK_MONOTONIC_RAW || clk == CLOCK_MONOTONIC_COARSE ||
           clk == CLOCK_BOOTTIME;
}

static int is_realtime(clockid_t clk)
{
    return clk == CLOCK_REALTIME || clk == CLOCK_REALTIME_COARSE;
}

int clock_gettime(clockid_t clk, struct timespec *ts)
{
    setup();
    int64_t base;
    if (is_realtime(clk))
        base = g_start;
    else if (is_monotonic(clk))
        base = MONOTONIC_BASE;
    else  /* CPU-time clocks and the like stay real */
        return real_clock_gettime != NULL ? real_clock_gettime(clk, ts) : -1;
    int64_t now = base + elapsed();
    ts->tv_sec = (time_t)(now / NS);
    ts->tv_nsec = (long)(now % NS);
    return 0;
}

time_t time(time_t *out)
{
    setup();
    time_t t = (time_t)((g_start + elapsed()) / NS);
    if (out != NULL)
        *out = t;
    return t;
}

int gettimeofday(struct timeval *tv, void *tz)
{
    (void)tz;
    setup();
    int64_t now = g_start + elapsed();
    tv->tv_sec = (time_t)(now / NS);
    tv->tv_usec = (suseconds_t)(now % NS / 1000);
    return 0;
}

int nanosleep(const struct timespec *req, struct timespec *rem)
{
    if (req == NULL || req->tv_nsec < 0 || req->tv_nsec >= NS) {
        errno = EINVAL;
        return -1;
    }
    advance((int64_t)req->tv_sec * NS + req->tv_nsec);
    if (rem != NULL)
        rem->tv_sec = 0, rem->tv_nsec = 0;
    return 0;
}

int clock_nanosleep(clockid_t clk, int flags, const struct timespec *req, struct timespec *rem)
{
    if (req == NULL)
        return EINVAL;
    int64_t ns = (int64_t)req->tv_sec * NS + req->tv_nsec;
    if (flags & TIMER_ABSTIME) {
        struct timespec now;
        clock_gettime(clk, &now);
        ns -= (int64_t)now.tv_sec * NS + now.tv_nsec;
    }
    advance(ns);
    if (rem != NULL && !(flags & TIMER_ABSTIME))
        rem->tv_sec = 0, rem->tv_nsec = 0;
    return 0;
}

int usleep(useconds_t us)
{
    advance((int64_t)us * 1000);
    return 0;
}

unsigned int sleep(unsigned int s)
{
    advance((int64_t)s * NS);
    return 0;
}

/* The real wait is the whole timeout (an answer ends it at once): a tool or
 * a line slowed down by the machine's load does not turn into a time-out. */
int poll(struct pollfd *fds, nfds_t n, int timeout_ms)
{
    setup();
    int r = real_poll(fds, n, timeout_ms);
    if (r == 0 && timeout_ms > 0) {
        stop_at((int64_t)timeout_ms * 1000000);
        __atomic_add_fetch(g_elapsed, (int64_t)timeout_ms * 1000000, __ATOMIC_SEQ_CST);
    }
    return r;
}
