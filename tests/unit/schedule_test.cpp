// The scheduler's due test and the sample-time read.
#include "supervisor/roster.h"

#include "services/services.h"

#include "sandbox.h"

#include <cstring>

namespace {

// Checks CycleDue against a table of clock times, then runs GetConfig on settings packages written
// into the sandbox. CycleDue takes the current time, the sample time and the minute and hour of
// the last run. GetConfig leaves its results in the globals SConfig and g_on_arrival, which keep
// their values from one call to the next. The GetConfig tests therefore set them first, and their
// steps build on one another in order.
struct tm Clock(int hour, int minute)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

}  // namespace

TEST(CycleDue, SlotsOfTheSampleTime)
{
    // No clock shows minute 60 or hour 24, so those rows can never match an earlier run. With
    // sample 7, minute 56 is due (8 * 7), minute 59 is not (remainder 3), and minute 0 is due
    // again.
    struct Case {
        int hour, minute, sample, last_minute, last_hour;
        bool due;
    } cases[] = {
        {10, 7, 5, 60, 24, false},   // not a multiple
        {10, 10, 5, 60, 24, true},   // first tick of a due minute
        {10, 10, 5, 10, 10, false},  // the same minute again
        {11, 10, 5, 10, 10, true},   // same minute, new hour
        {10, 56, 7, 49, 10, true},
        {10, 59, 7, 56, 10, false},
        {11, 0, 7, 56, 10, true},    // the four-minute gap at the hour
        {11, 0, 60, 0, 10, true},    // hourly
        {11, 30, 60, 0, 11, false},
        {10, 23, 1, 22, 10, true},
        {10, 0, 0, 60, 24, false},   // no divisor
        {10, 0, -5, 60, 24, false},
    };
    for (const Case &c : cases) {
        struct tm t = Clock(c.hour, c.minute);
        EXPECT_EQ(CycleDue(t, c.sample, c.last_minute, c.last_hour), c.due)
            << c.hour << ":" << c.minute << " sample " << c.sample;
    }
}

using GetConfigTest = Sandbox;

TEST_F(GetConfigTest, ReadsBothTimes)
{
    // Starting from zeros, the 5 and 30 checked below can only come from this read.
    SConfig = SConfigRecord{0, 0};
    Dlsetting("\toption sample_time '5'\n\toption upload_time '30'");
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetConfig(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Sample time (Min.) = 5\nUpload time (Min.) = 30\n");
    EXPECT_EQ(SConfig.sample_time, 5);
    EXPECT_EQ(SConfig.upload_time, 30);

    // Missing or not a number: the values held before stay.
    Dlsetting("\toption sample_time 'five'");
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetConfig(), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(SConfig.sample_time, 5);
    EXPECT_EQ(SConfig.upload_time, 30);

    SetToolPath("/nonexistent");
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetConfig(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "popen fail!\n");
}

TEST_F(GetConfigTest, CollectOnArrivalIsOneOptionOffByDefault)
{
    // Each row starts from the mode the row before left, so the order matters: a missing option
    // and "yes" show that 1 is kept only because "1" came before them.
    struct Step {
        const char *option;  // value of collect_on_arrival, null: no such option
        int mode;
        const char *said;    // console line, or none when the mode stays
    } steps[] = {
        {nullptr, 0, nullptr}, {"0", 0, nullptr}, {"1", 1, "Collect on arrival = 1\n"},
        {nullptr, 1, nullptr}, {"yes", 1, nullptr}, {"2", 0, "Collect on arrival = 0\n"},
        {"1", 1, "Collect on arrival = 1\n"}, {"0", 0, "Collect on arrival = 0\n"},
    };
    SConfig = SConfigRecord{0, 0};
    g_on_arrival = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.option != nullptr ? s.option : "(none)");
        std::string sms = "\toption sample_time '5'\n\toption upload_time '30'";
        if (s.option != nullptr)
            sms += std::string("\n\toption collect_on_arrival '") + s.option + "'";
        Dlsetting(sms);
        testing::internal::CaptureStdout();
        EXPECT_EQ(GetConfig(), 1);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_on_arrival, s.mode);
        EXPECT_EQ(out, std::string("Sample time (Min.) = 5\nUpload time (Min.) = 30\n") +
                           (s.said != nullptr ? s.said : ""));
    }
    // The mode is a global that outlives this test, so it goes back to off for whatever runs next
    // in the process.
    g_on_arrival = 0;
}
