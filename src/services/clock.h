// The clock seam: every read of the time and every sleep of the daemon.
// The daemon always runs on the real clock; unit tests and fuzz targets put
// a virtual clock behind the seam that moves on when something sleeps, so
// a minute's wait costs them nothing and happens at an exact time.
#pragma once

#include <ctime>
#include <poll.h>

// What a clock does. Times in microseconds.
struct ClockSource {
    time_t (*now)();              // wall-clock seconds, as time(nullptr)
    long long (*monotonic_us)();  // for steps and limits, never set back
    void (*sleep_us)(long long us);
    // us went by in a wait the clock did not make (a poll that timed out).
    void (*waited_us)(long long us);
};

extern const ClockSource REAL_CLOCK;

// The clock behind the seam; null puts the real clock back. The daemon
// never calls it.
void UseClock(const ClockSource *clock);

time_t ClockNow();
// The local time at t (localtime_r); out, or null when t cannot be shown.
struct tm *ClockLocal(const time_t *t, struct tm *out);
long long ClockMonotonicUs();

// The sleeps, as sleep(3) and usleep(3); a negative count sleeps nothing.
unsigned int ClockSleep(unsigned int seconds);
int ClockSleepUs(long long us);

// poll_fn (the port's poll seam) for at most timeout_ms, the time it spent
// waiting in vain counted on the clock; its result.
int ClockPoll(int (*poll_fn)(struct pollfd *, nfds_t, int), struct pollfd *fds, nfds_t n,
              int timeout_ms);

// Waits for another process (an outside tool) last as long as it takes
// that process, so they stay on the real clock behind any clock.
long long RealMonotonicUs();
void RealSleepUs(long long us);
