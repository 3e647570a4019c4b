// The virtual clock (see virtual_clock.h).
#include "virtual_clock.h"

#include "services/clock.h"

// Wall-clock microseconds and the microseconds slept; the monotonic clock
// is the time slept, so it never goes back when the wall clock is set.
static long long s_wall_us = 0;
static long long s_slept_us = 0;

static time_t Now()
{
    return (time_t)(s_wall_us / 1000000);
}

static long long Monotonic()
{
    return s_slept_us;
}

static void Pass(long long us)
{
    if (us <= 0)
        return;
    s_wall_us += us;
    s_slept_us += us;
}

static const ClockSource VIRTUAL_CLOCK = {Now, Monotonic, Pass, Pass};

namespace VirtualClock {

void Install(time_t t)
{
    Set(t);
    s_slept_us = 0;
    UseClock(&VIRTUAL_CLOCK);
}

void Set(time_t t)
{
    s_wall_us = (long long)t * 1000000LL;
}

long long SleptUs()
{
    return s_slept_us;
}

}  // namespace VirtualClock
