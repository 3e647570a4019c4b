// The clock seam over the C library (see clock.h).
#include "services/clock.h"

#include <unistd.h>

long long RealMonotonicUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

void RealSleepUs(long long us)
{
    // Whole seconds as sleep(3), since usleep(3) may refuse a second or more.
    if (us <= 0)
        return;
    if (us % 1000000 == 0)
        sleep((unsigned int)(us / 1000000));
    else
        usleep((useconds_t)us);
}

static time_t RealNow()
{
    return time(nullptr);
}

static void RealWaited(long long)
{
}

const ClockSource REAL_CLOCK = {RealNow, RealMonotonicUs, RealSleepUs, RealWaited};

static const ClockSource *s_clock = &REAL_CLOCK;

void UseClock(const ClockSource *clock)
{
    s_clock = clock != nullptr ? clock : &REAL_CLOCK;
}

time_t ClockNow()
{
    return s_clock->now();
}

struct tm *ClockLocal(const time_t *t, struct tm *out)
{
    return localtime_r(t, out);
}

long long ClockMonotonicUs()
{
    return s_clock->monotonic_us();
}

unsigned int ClockSleep(unsigned int seconds)
{
    s_clock->sleep_us((long long)seconds * 1000000LL);
    return 0;
}

int ClockSleepUs(long long us)
{
    s_clock->sleep_us(us);
    return 0;
}

int ClockPoll(int (*poll_fn)(struct pollfd *, nfds_t, int), struct pollfd *fds, nfds_t n,
              int timeout_ms)
{
    int r = poll_fn(fds, n, timeout_ms);
    if (r == 0 && timeout_ms > 0)
        s_clock->waited_us((long long)timeout_ms * 1000);
    return r;
}
