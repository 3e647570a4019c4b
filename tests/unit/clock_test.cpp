// The clock seam: the virtual clock behind it moves by exactly what was
// slept or waited in vain, and the real clock is what the daemon gets.
#include "services/clock.h"
#include "virtual_clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(ClockSeam, SleepsMoveTheVirtualClockByWhatWasAsked)
{
    struct Case {
        const char *name;
        void (*sleep)();
        long long us;
    } cases[] = {
        {"seconds", [] { ClockSleep(60); }, 60000000},
        {"zero seconds", [] { ClockSleep(0); }, 0},
        {"microseconds", [] { ClockSleepUs(200000); }, 200000},
        {"a negative pause", [] { ClockSleepUs(-5); }, 0},
        {"a quarter hour", [] { ClockSleep(900); }, 900000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The clock is installed anew for each case because SleptUs is compared with c.us itself,
        // not with a difference, so the total has to start from zero.
        VirtualClock::Install(1709633697);
        long long mono = ClockMonotonicUs();
        c.sleep();
        EXPECT_EQ(ClockMonotonicUs() - mono, c.us);
        EXPECT_EQ(VirtualClock::SleptUs(), c.us);
        // Wall time is in whole seconds, so the division drops the rest: 200000 us adds 0 here,
        // while 60000000 us adds 60.
        EXPECT_EQ(ClockNow(), 1709633697 + (time_t)(c.us / 1000000));
    }
}

TEST(ClockSeam, WallTimeCountsMicrosecondsAndSettingItLeavesTheStepsAlone)
{
    VirtualClock::Install(1709633697);
    for (int k = 0; k < 3; ++k)
        ClockSleepUs(400000);
    EXPECT_EQ(ClockNow(), 1709633698);  // 1.2 s: the second has turned
    // Read after the three sleeps, so the comparison below isolates what Set does: wall time jumps
    // back 3698 s and the monotonic count must not follow.
    long long mono = ClockMonotonicUs();
    VirtualClock::Set(1709630000);  // set back, as ntpd may
    EXPECT_EQ(ClockNow(), 1709630000);
    EXPECT_EQ(ClockMonotonicUs(), mono);
}

// Reports a timeout at once without really waiting, so time that passes on the clock in this test
// is added by ClockPoll.
int Nothing(struct pollfd *, nfds_t, int)
{
    return 0;
}

// Writes to fds[0], so it needs at least one entry.
int Ready(struct pollfd *fds, nfds_t, int)
{
    fds[0].revents = POLLIN;
    return 1;
}

TEST(ClockSeam, APollCountsOnTheClockOnlyWhenItWaitedInVain)
{
    struct Case {
        int (*poll_fn)(struct pollfd *, nfds_t, int);
        int timeout_ms, result;
        long long us;
    } cases[] = {
        {Nothing, 250, 0, 250000},
        {Nothing, 0, 0, 0},
        {Ready, 250, 1, 0},
    };
    for (const Case &c : cases) {
        VirtualClock::Install(1709633697);
        struct pollfd p = {-1, POLLIN, 0};
        EXPECT_EQ(ClockPoll(c.poll_fn, &p, 1, c.timeout_ms), c.result);
        // Compared as an absolute value: the monotonic count starts at 0 after Install, and a vain
        // wait of 250 ms brings it to 250000.
        EXPECT_EQ(ClockMonotonicUs(), c.us);
    }
}

TEST(ClockSeam, TheRealClockRunsWithTheHost)
{
    // A null clock selects the real one. The order of readings matters: before is taken first, and
    // the last check reads the host's time after ClockNow, so the wall time is bounded on both
    // sides.
    UseClock(nullptr);
    time_t before = time(nullptr);
    long long mono = ClockMonotonicUs();
    ClockSleepUs(20000);
    EXPECT_GE(ClockMonotonicUs() - mono, 20000);
    EXPECT_GE(ClockNow(), before);
    EXPECT_LE(ClockNow(), time(nullptr));
    // Puts a virtual clock back, so that tests run later in this process do not sleep for real.
    VirtualClock::Install(1709633697);
}

}  // namespace
