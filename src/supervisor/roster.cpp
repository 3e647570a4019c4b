// The device roster: reading the model list, setting up each record's
// family and walking the roster with every cycle step.
#include "supervisor/roster.h"

#include "families/adtek.h"
#include "families/cyberpower.h"
#include "native/cz655.h"
#include "services/places.h"
#include "services/services.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

MListRecord MList[ROSTER_SIZE];
const char INVERTER[INVERTER_ROWS][MODEL_NAME_SIZE] = {
    "Unknown", "Morvek", "CyberPower-1P", "CyberPower-3P", "ADtek-CS1-T", "Test",
};
uint8_t COM_OPENED[PORT_COUNT];
int32_t BUS_FD[PORT_COUNT];

CZ655 *pz655 = nullptr;
CyberPower *pcyberpower = nullptr;
ADtek_CS1 *adtekcs1 = nullptr;


// One line of the model list without its line end, cut to size - 1 bytes
// (the rest of an overlong line is read and dropped, so that it is not
// taken for a line). The count of bytes kept, NUL bytes included, or -1 at
// the end of the file. Read byte by byte: a NUL inside a line must not hide
// where the line ends.
static int ReadModelLine(FILE *f, char *buf, size_t size)
{
    size_t n = 0;
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
        if (n + 1 < size)
            buf[n++] = (char)c;
    }
    buf[n] = '\0';
    return c == EOF && n == 0 ? -1 : (int)n;
}

enum { DEVID_MIN = 1, DEVID_MAX = 253 };

// The DEVID text of a line as a number; false when it is no number or lies
// outside DEVID_MIN..DEVID_MAX (a bus address; the native family counts its
// device addresses up from it).
static bool DevidInRange(const char *text, int *devid)
{
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < DEVID_MIN || v > DEVID_MAX)
        return false;
    *devid = (int)v;
    return true;
}

int GetModelList()
{
    FILE *f = HostOpen(MODEL_LIST_FILE, "r");
    if (f == nullptr) {
        printf("fopen %s fail!\n", MODEL_LIST_FILE);
        return 0;
    }
    for (MListRecord &rec : MList) {
        rec.Addr = 0;
        rec.first = 0;
        rec.last = 0;
    }

    // Fields a line does not supply keep the value of the line before. The
    // DEVID is taken as text so that a number of any length is read safely.
    int index = 0, addr = 0, port = 0;
    char devid_text[32] = "0";
    char model[MODEL_NAME_SIZE] = "";
    char line[128];
    int len;
    // A NUL at the start of a line ends the list; one further in ends the line.
    while ((len = ReadModelLine(f, line, sizeof line)) >= 0 && (len == 0 || line[0] != '\0')) {
        sscanf(line, "%04d Addr:%03d DEVID: %31[-+0-9] Port:COM%d Model:%63s", &index, &addr,
               devid_text, &port, model);
        line[strcspn(line, "\r")] = '\0';
        if (index < 0 || index >= ROSTER_SIZE || port < 1 || port > PORT_COUNT) {
            printf("ModelList line skipped (index %d, port %d out of range): %s\n", index, port,
                   line);
            continue;
        }
        int devid = 0;
        if (!DevidInRange(devid_text, &devid)) {
            printf("ModelList line skipped (DEVID %s not in %d..%d): %s\n", devid_text, DEVID_MIN,
                   DEVID_MAX, line);
            continue;
        }
        MListRecord &rec = MList[index];
        rec.Addr = addr;
        rec.devid = devid;
        rec.port = port;
        memcpy(rec.model, model, sizeof rec.model);
        printf("Get [%03d] Addr = %03d, DEVID = %d, port = %d, model = %s\n", index, rec.Addr,
               rec.devid, rec.port, rec.model);
    }
    fclose(f);

    for (MListRecord &rec : MList) {
        if (rec.Addr <= 0)
            memset(&rec, 0, sizeof rec);
    }
    return 1;
}

static int MatchModel(const char *model)
{
    for (int row = 1; row < INVERTER_ROWS; ++row) {
        if (strcmp(model, INVERTER[row]) == 0)
            return row;
    }
    return MODEL_UNKNOWN;
}

// A family's initialisation for one record: open the port (open true, fd
// 0) or take the open port's descriptor.
typedef int (*FamilyInit)(const MListRecord &rec, bool open, bool timezone, int fd);
// A family's act in one step of the roster walk; -1 when time is up.
typedef int (*FamilyAct)(const MListRecord &rec, long now);

// What a family prints and does in one step of the walk. start is printed
// with Addr and devid; a null act only prints. A non-zero result prints
// count (with the result); -1 ends the walk with quit when the step has one.
struct FamilyStep {
    const char *start;
    FamilyAct act;
    const char *count;
    const char *end;  // null: nothing after
};

struct FamilyRow;
// Sets a record up; true when it is a test record that joined a port
// already open.
typedef bool (*FamilySetUp)(MListRecord &rec, const FamilyRow &family, bool timezone);

// What the roster knows of each family, by model index (the rows of
// INVERTER). Adding a family is adding its row and its functions.
struct FamilyRow {
    const char *word;  // in the set-up lines
    FamilySetUp setup;
    FamilyInit init;   // null for the test family, which has its own
    FamilyStep poll, reregister, allregister, savelist;
    // Where its polls save slots; null where its records carry no slot time.
    const OutputRow *output;
};

static bool SetUpFamily(MListRecord &rec, const FamilyRow &family, bool timezone);

static bool SetUpTest(MListRecord &rec, const FamilyRow &, bool)
{
    return TestFamilySetUp(rec) != 0;
}

static int NativeInit(const MListRecord &rec, bool open, bool timezone, int fd)
{
    if (pz655 == nullptr)
        pz655 = new CZ655;  // one object for all native records, kept for good
    return pz655->Init(rec.devid, rec.port, open, timezone, fd);
}

static int NativePoll(const MListRecord &rec, long now)
{
    return pz655 != nullptr ? pz655->GetData(now, rec.first != 0, rec.last != 0) : 0;
}

static int NativeReRegister(const MListRecord &, long now)
{
    return pz655 != nullptr ? pz655->DoReRegister(now) : 0;
}

static int NativeAllRegister(const MListRecord &, long now)
{
    return pz655 != nullptr ? pz655->DoAllRegister(now) : 0;
}

static int NativeSaveList(const MListRecord &rec, long)
{
    return pz655 != nullptr ? pz655->SaveDeviceList(rec.first != 0, rec.last != 0) : 0;
}

// One object serves the records of every port: each poll runs on the
// record's own port.
static int CyberPowerInit(const MListRecord &rec, bool open, bool timezone, int fd)
{
    if (pcyberpower == nullptr)
        pcyberpower = new CyberPower;
    return pcyberpower->Init(rec.port, open, timezone, fd);
}

static int CyberPowerPoll(const MListRecord &rec, long now)
{
    pcyberpower->UsePort(rec.port, BUS_FD[rec.port - 1]);
    pcyberpower->Get1PData(rec.Addr, rec.devid, now, rec.first != 0, rec.last != 0);
    return 0;
}

static int ADtekInit(const MListRecord &rec, bool open, bool timezone, int fd)
{
    if (adtekcs1 == nullptr)
        adtekcs1 = new ADtek_CS1;
    return adtekcs1->Init(rec.port, open, timezone, fd);
}

static int ADtekPoll(const MListRecord &rec, long now)
{
    adtekcs1->UsePort(rec.port, BUS_FD[rec.port - 1]);
    adtekcs1->GetEnv(rec.Addr, rec.devid, now, rec.first != 0, rec.last != 0);
    return 0;
}

static int TestPoll(const MListRecord &rec, long now)
{
    TestFamilyGetData(rec, now);
    return 0;
}

static const FamilyStep NOTHING = {nullptr, nullptr, nullptr, nullptr};

static const FamilyRow FAMILIES[INVERTER_ROWS] = {
    {"", nullptr, nullptr, NOTHING, NOTHING, NOTHING, NOTHING, nullptr},
    {"Morvek", SetUpFamily, NativeInit,
     {"%d Morvek GetData start~\n", NativePoll, nullptr, "Morvek GetData end."},
     {"%d Morvek DoReRegister start~\n", NativeReRegister, "DoReRegister %d device\n",
      "Morvek DoReRegister end."},
     {"%d Morvek DoAllRegister start~\n", NativeAllRegister, "DoAllRegister %d device\n",
      "Morvek DoAllRegister end."},
     {"%d Morvek SaveList start~\n", NativeSaveList, "SaveDeviceList %d device\n",
      "Morvek SaveDeviceList end."},
     &NATIVE_OUTPUT},
    {"CyberPower", SetUpFamily, CyberPowerInit,
     {"%d CyberPower Get1PData %d start~\n", CyberPowerPoll, nullptr, "CyberPower Get1PData end."},
     {"%d CyberPower reregister start~\n", nullptr, nullptr, "Nothing to do~"},
     {"%d CyberPower allregister start~\n", nullptr, nullptr, "Nothing to do~"},
     {"%d CyberPower SaveList start~\n", nullptr, nullptr, "Nothing to do~"},
     &CYBERPOWER_OUTPUT},
    // Set up like the single-phase row; no three-phase read is defined.
    {"CyberPower", SetUpFamily, CyberPowerInit,
     {"%d CyberPower Get3PData %d start~\n", nullptr, nullptr, "CyberPower Get3PData end."},
     {"%d CyberPower reregister start~\n", nullptr, nullptr, "Nothing to do~"},
     {"%d CyberPower allregister start~\n", nullptr, nullptr, "Nothing to do~"},
     {"%d CyberPower SaveList start~\n", nullptr, nullptr, "Nothing to do~"},
     &CYBERPOWER_OUTPUT},
    {"ADtekCS1", SetUpFamily, ADtekInit,
     {"%d ID_ADtekCS1T GetEnv %d start~\n", ADtekPoll, nullptr, "ADtekCS1T GetEnv end."},
     {"%d Other reregister\n", nullptr, nullptr, nullptr},
     {"%d Other allregister\n", nullptr, nullptr, nullptr},
     {"%d Other SaveList\n", nullptr, nullptr, nullptr},
     &ADTEK_OUTPUT},
    {"Test", SetUpTest, nullptr,
     {"%d Test getdata start~\n", TestPoll, nullptr, "Test getdata end."},
     {"%d Test reregister start~\n", nullptr, nullptr, "Test reregister end."},
     {"%d Test allregister start~\n", nullptr, nullptr, "Test allregister end."},
     {"%d Test SaveList start~\n", nullptr, nullptr, "Test SaveList end."},
     nullptr},
};

static const FamilyRow *RowOf(const MListRecord &rec)
{
    return rec.model_index > 0 && rec.model_index < INVERTER_ROWS ? &FAMILIES[rec.model_index]
                                                                   : nullptr;
}

static bool Active(const MListRecord &rec)
{
    return rec.Addr > 0 && rec.init == 1;
}

// The polling walk calls the record's family: only such records may carry
// the marks, or no call would open or close the staging files.
static bool Polled(const MListRecord &rec)
{
    const FamilyRow *family = RowOf(rec);
    return Active(rec) && family != nullptr && family->poll.act != nullptr;
}
// The marks fall on the first and the last record the walk polls.
static void MarkEnds()
{
    int first = -1, last = -1;
    for (int i = 0; i < ROSTER_SIZE; ++i) {
        MList[i].first = MList[i].last = 0;
        if (!Polled(MList[i]))
            continue;
        if (first < 0)
            first = i;
        last = i;
    }
    if (first >= 0) {
        MList[first].first = 1;
        MList[last].last = 1;
    }
}

// The first record on a port opens it through its family; later records on
// the port share the descriptor. A failed set-up is tried again next time.
static bool SetUpFamily(MListRecord &rec, const FamilyRow &family, bool timezone)
{
    printf("%d %s init start~\n", rec.Addr, family.word);
    FamilyInit init = family.init;
    int p = rec.port - 1;
    if (init == nullptr) {
        // Its record stays uninitialised and is not polled.
    } else if (COM_OPENED[p] != 1) {
        printf("Do open com port %d init\n", rec.port);
        initenv(SETTINGS_FILE);
        BUS_FD[p] = init(rec, true, timezone, 0);
        if (BUS_FD[p] > 0) {
            COM_OPENED[p] = 1;
            rec.init = 1;
        }
    } else if (rec.init != 1) {
        puts("Do init");
        initenv(SETTINGS_FILE);
        if (init(rec, false, false, BUS_FD[p]) == 0)
            rec.init = 1;
    }
    printf("%s init end.\n", family.word);
    return false;
}

// Sets up a record that is not set up yet; timezone: it will be the first
// record polled if its set-up works. True for a test record that joined a
// port already open.
static bool SetUpRecord(MListRecord &rec, bool timezone)
{
    printf("find %d\n", rec.Addr);
    int row = MatchModel(rec.model);
    if (row == MODEL_UNKNOWN)
        return false;
    printf("match %s\n", INVERTER[row]);
    rec.model_index = row;
    return FAMILIES[row].setup(rec, FAMILIES[row], timezone);
}

void Init()
{
    printf("==== Run main Init start ====\n");
    bool polled_before = false;
    int joined = -1;  // the test record of highest index that joined an open port
    for (int i = 0; i < ROSTER_SIZE; ++i) {
        MListRecord &rec = MList[i];
        if (rec.Addr > 0 && rec.init == 0 && SetUpRecord(rec, !polled_before))
            joined = i;
        polled_before = polled_before || Polled(rec);
    }
    // Marked only now: which records are polled depends on what set-up worked.
    MarkEnds();
    if (joined >= 0)
        TestFamilyJoined(MList[joined]);
    printf("======= main Init end =======\n");
}

// The output row of the family that would close the staging files: that
// of the last record of the model list whose family polls it.
static const OutputRow *LastOutputRow()
{
    const OutputRow *row = nullptr;
    for (const MListRecord &rec : MList) {
        const FamilyRow &family = FAMILIES[MatchModel(rec.model)];
        if (rec.Addr > 0 && family.poll.act != nullptr)
            row = family.output;
    }
    return row;
}

void CopyStagedSlots(long now)
{
    static const SlotKind KINDS[] = {SLOT_LOG, SLOT_ERRLOG, SLOT_ENV};
    bool any = false;
    for (SlotKind kind : KINDS)
        any = any || HostFileSize(StagingName(kind)) > 0;
    // After a boot /tmp is empty: nothing to read.
    if (!any || !GetModelList())
        return;
    const OutputRow *row = LastOutputRow();
    memset(MList, 0, sizeof MList);  // read again by the first cycle
    if (row == nullptr)
        return;
    time_t t = (time_t)now;
    struct tm tm;
    ClockLocal(&t, &tm);
    for (SlotKind kind : KINDS)
        CopyStagedSlot(*row, kind, tm);
}

void Show_State()
{
    char rule[113];
    memset(rule, '=', 112);
    rule[112] = '\0';
    puts(rule);
    for (int i = 0; i < ROSTER_SIZE; ++i) {
        const MListRecord &r = MList[i];
        if (r.Addr <= 0)
            continue;
        printf("[%03d] Addr = %03d, devid = %d, port = %d, model_index = %d, init = %d, first = %d, "
               "lase = %d, model = %s\n",
               i, r.Addr, r.devid, r.port, r.model_index, r.init, r.first, r.last, r.model);
    }
    for (int p = 0; p < PORT_COUNT; ++p)
        printf("Port %d fd = %d\n", p, BUS_FD[p]);
    puts(rule);
}

// What a step of the walk prints around the families' parts.
struct WalkLines {
    const char *start;
    const char *end;      // null: the caller prints it
    const char *quit;     // after a family's -1; null: -1 is a count like any other
    bool end_before_quit; // the family's end line comes before the quit line
};

// One family's part of a step for one record: its lines, and its act's
// result (0 when it has none). *quit_now when the walk must stop.
static int RunStep(const FamilyStep &step, const WalkLines &lines, const MListRecord &rec,
                   long now, bool *quit_now)
{
    *quit_now = false;
    if (step.start == nullptr)
        return 0;
    printf(step.start, rec.Addr, rec.devid);
    int r = step.act != nullptr ? step.act(rec, now) : 0;
    *quit_now = r == -1 && lines.quit != nullptr;
    if (*quit_now) {
        if (lines.end_before_quit && step.end != nullptr)
            puts(step.end);
        puts(lines.quit);
        return -1;
    }
    if (r != 0 && step.count != nullptr)
        printf(step.count, r);
    if (step.end != nullptr)
        puts(step.end);
    return r;
}

// Walks the roster for one step; the sum of the device counts the
// families report, or -1 when time is up.
static int WalkStep(FamilyStep FamilyRow::*step, const WalkLines &lines, long now)
{
    puts(lines.start);
    int sum = 0;
    for (const MListRecord &rec : MList) {
        const FamilyRow *family = RowOf(rec);
        if (!Active(rec) || family == nullptr)
            continue;
        bool quit_now;
        int r = RunStep(family->*step, lines, rec, now, &quit_now);
        if (quit_now)
            return -1;
        sum += r;
    }
    if (lines.end != nullptr)
        puts(lines.end);
    return sum;
}

// A time-zone look-up still pending is tried once per cycle, after its last
// poll, by whichever family holds it: a try can cost two curl runs of 35 s,
// too much to pay after every record. The gateway has one zone, so once it
// is set no family looks again.
static void RetryTimezone()
{
    int r = 0;
    if (pz655 != nullptr && pz655->m_tz_pending)
        r = pz655->GetTimezone();
    else if (pcyberpower != nullptr && pcyberpower->m_tz_pending)
        r = pcyberpower->GetTimezone();
    else if (adtekcs1 != nullptr && adtekcs1->m_tz_pending)
        r = adtekcs1->GetTimezone();
    if (r != 1)
        return;
    if (pz655 != nullptr)
        pz655->m_tz_pending = false;
    if (pcyberpower != nullptr)
        pcyberpower->m_tz_pending = false;
    if (adtekcs1 != nullptr)
        adtekcs1->m_tz_pending = false;
}

int GetAllData(long now)
{
    // The walk stops at time's up and leaves the log open: the next slot is due.
    static const WalkLines LINES = {"==== Run main GetAllData start ====", nullptr,
                                    "Time's up, Quit GetAllData()", true};
    if (WalkStep(&FamilyRow::poll, LINES, now) == -1)
        return -1;
    RetryTimezone();
    CloseLog();
    printf("======= main GetAllData end =======\n");
    return 0;
}

int ReRegister(long now)
{
    static const WalkLines LINES = {"==== Run main ReRegister start ====",
                                    "======= main ReRegister end =======",
                                    "Time's up, Quit ReRegister()", false};
    return WalkStep(&FamilyRow::reregister, LINES, now);
}

int AllRegister(long now)
{
    static const WalkLines LINES = {"==== Run main AllRegister start ====",
                                    "======= main AllRegister end =======",
                                    "Time's up, Quit AllRegister()", false};
    return WalkStep(&FamilyRow::allregister, LINES, now);
}

void SaveList()
{
    static const WalkLines LINES = {"==== Run main SaveList start ====",
                                    "======= main SaveList end =======", nullptr, false};
    WalkStep(&FamilyRow::savelist, LINES, 0);
}
