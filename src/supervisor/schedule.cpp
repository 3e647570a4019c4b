// The sampling scheduler: command line, the sample-time read and the
// once-a-second tick loop that starts a cycle in every due slot.
#include "supervisor/roster.h"

#include "services/services.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

SConfigRecord SConfig;

// The dlsetting options of one cycle are read with one uci run: they are
// held from before GetConfig to the end of the cycle.
struct CycleSettings {
    CycleSettings() { UciShow("dlsetting"); }
    ~CycleSettings() { UciForget(); }
};

static int ReadConfig()
{
    char buf[32];
    memset(buf, 0, sizeof buf);
    int value;

    if (UciGet("dlsetting.@sms[0].sample_time", buf, sizeof buf) < 0) {
        printf("popen fail!\n");
        return 0;
    }
    if (sscanf(buf, "%d", &value) == 1)
        SConfig.sample_time = value;
    printf("Sample time (Min.) = %d\n", SConfig.sample_time);

    // A missing option reads as empty and keeps the value held before.
    if (UciGet("dlsetting.@sms[0].upload_time", buf, sizeof buf) < 0) {
        printf("popen fail!\n");
        return 0;
    }
    if (sscanf(buf, "%d", &value) == 1)
        SConfig.upload_time = value;
    printf("Upload time (Min.) = %d\n", SConfig.upload_time);

    // Off unless set to 1; a missing or odd value keeps the mode held
    // before. Said when it changes, so the console is as ever while off.
    if (UciGetInt("dlsetting.@sms[0].collect_on_arrival", &value) > 0 &&
        (value == 1 ? 1 : 0) != g_on_arrival) {
        g_on_arrival = value == 1 ? 1 : 0;
        printf("Collect on arrival = %d\n", g_on_arrival);
    }
    return 1;
}

int GetConfig()
{
    // Within a cycle its settings are held already; alone, one run too.
    if (UciHeld("dlsetting"))
        return ReadConfig();
    CycleSettings once;
    return ReadConfig();
}

void Show_Time(const struct tm *t)
{
    printf("############## Show Time ##############\n");
    printf("localtime : %4d/%02d/%02d ", t->tm_year + 1900, t->tm_mon + 1, t->tm_mday);
    printf("day[%d] %02d:%02d:%02d\n", t->tm_wday, t->tm_hour, t->tm_min, t->tm_sec);
    printf("#######################################\n");
}

bool CycleDue(const struct tm &now, int sample_time, int last_minute, int last_hour)
{
    if (sample_time <= 0)
        return false;
    bool new_minute = now.tm_min != last_minute || now.tm_hour != last_hour;
    return new_minute && now.tm_min % sample_time == 0;
}

int ParseOptions(int argc, char **argv)
{
    int c;
    while ((c = getopt(argc, argv, "vVtT")) != -1) {
        switch (c) {
        case 'v':
        case 'V':
            printf("2.5.6\n");
            return 0;
        case 't':
        case 'T':
            printf("========Test mode start========\n");
            printf("=========Test mode end=========\n");
            return 0;
        default:
            return 1;  // getopt has printed its diagnostic
        }
    }
    return -1;
}

void RunScheduler()
{
    memset(&SConfig, 0, sizeof SConfig);
    GetConfig();
    memset(MList, 0, sizeof MList);
    CopyStagedSlots((long)ClockNow());

    int last_minute = 60, last_hour = 24;
    int cycles = 0;  // 0 until a cycle has run to its end
    bool idle_said = false;
    int config_minute = -1;
    long cycle_minute = -1;  // the minute of the clock in which the last cycle started

    for (;;) {
        // A zone written since the last tick (the time-zone look-up does)
        // names the slots from this tick on.
        bool zone_moved = FollowLocalZone() > 0;
        time_t now = ClockNow();
        struct tm t;
        ClockLocal(&now, &t);
        // The same minute under another name is not a new slot: the cycle
        // of this minute has run already.
        if (zone_moved && (long)now / 60 == cycle_minute) {
            last_minute = t.tm_min;
            last_hour = t.tm_hour;
        }
        if (t.tm_sec % 10 == 0)
            Show_Time(&t);

        // Without a positive sample time no slot can be due: look again
        // once a minute, and say so once.
        if (SConfig.sample_time <= 0) {
            if (!idle_said) {
                printf("Sample time %d is not positive: no cycle starts until a positive value is "
                       "read\n",
                       SConfig.sample_time);
                idle_said = true;
                config_minute = t.tm_min;
            } else if (t.tm_min != config_minute) {
                config_minute = t.tm_min;
                GetConfig();
            }
        } else {
            idle_said = false;
        }

        if (CycleDue(t, SConfig.sample_time, last_minute, last_hour)) {
            printf("==== Run main loop start ====\n");
            last_minute = t.tm_min;
            last_hour = t.tm_hour;
            long cycle_time = (long)now;
            cycle_minute = cycle_time / 60;
            CycleSettings settings;
            GetConfig();
            GetModelList();
            Init();
            Show_State();
            if (GetAllData(cycle_time) == -1) {
                printf("Continue main while loop.\n");
                continue;
            }
            if (cycles != 0) {
                if (ReRegister(cycle_time) == -1 || AllRegister(cycle_time) == -1) {
                    printf("Continue main while loop.\n");
                    continue;
                }
                SaveList();
            }
            if (cycles < 2)
                ++cycles;
            printf("======= main loop end =======\n");
        }
        ClockSleepUs(1000000);
    }
}
