// The built-in test family: fixed records that run the staging files
// through the same framing and copy steps as the real families, with no
// hardware.
#include "supervisor/roster.h"

#include "output/output.h"
#include "services/places.h"
#include "services/services.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

struct TestStaging {
    const char *path;
    const char *opening;  // written by the first record
    const char *element;  // one per record, with its Addr
    const char *target;   // copy destination (fallback root, date, time), or null (MIList)
    long threshold;       // copied when the padded size exceeds it
};

static const TestStaging STAGING[] = {
    {LOG_STAGING, "<records>", "<test log id = %d>", "%s/XML/LOG/%04d%02d%02d/%02d%02d", 100},
    {ERRLOG_STAGING, "<records>", "<test errlog id = %d>", "%s/XML/ERRLOG/%04d%02d%02d/%02d%02d",
     100},
    {ENV_STAGING, "<records>", "<test env id = %d>", "%s/XML/ENV/%04d%02d%02d/%02d%02d", 50},
    {MILIST_STAGING, "<records>\n", "<test MIList id = %d>\n", nullptr, 100},
};

// Size of the test MIList at its last publication.
static long s_milist_size = 0;

void ResetTestFamily()
{
    s_milist_size = 0;
}

int TestFamilySetUp(MListRecord &rec)
{
    printf("%d Test init start~\n", rec.Addr);
    int p = rec.port - 1;
    int joined = 0;
    if (COM_OPENED[p] != 1) {
        printf("Do open com port %d init\n", rec.port);
        BUS_FD[p] = 99;
        COM_OPENED[p] = 1;
        rec.init = 1;
    } else if (rec.init != 1) {
        printf("Do init\n");
        rec.init = 1;
        joined = 1;
    }
    printf("Test init end.\n");
    return joined;
}

void TestFamilyJoined(const MListRecord &rec)
{
    // Before any cycle there is no list to publish yet.
    if (rec.last && !CopyFile(DEVICELIST_STAGING, DEVICE_LIST) && errno != ENOENT)
        printf("Test write %s fail!\n", DEVICE_LIST);
}

static void WriteElement(const TestStaging &s, bool fresh, int id)
{
    if (fresh)
        SetStagingCut(s.path, false);
    FILE *f = HostOpen(s.path, fresh ? "wb" : "ab");
    if (f == nullptr) {
        printf("Test open %s fail!\n", s.path);
        return;
    }
    if (fresh)
        fputs(s.opening, f);
    fprintf(f, s.element, id);
    if (!CloseStaging(s.path, f))
        printf("Test write %s fail!\n", s.path);
}

// Closes a staging file and pads it to a multiple of 3; its padded size,
// or -1 when it is cut and must not be copied.
static long CloseStagingFile(const char *path)
{
    long size = HostFileSize(path);
    if (size < 0)
        size = 0;
    FILE *f = HostOpen(path, "ab");
    if (f == nullptr) {
        printf("Test open %s fail!\n", path);
        return size;
    }
    fputs("</records>", f);
    size += 10;
    for (; size % 3 != 0; ++size)
        fputc(' ', f);
    if (!CloseStaging(path, f))
        printf("Test write %s fail!\n", path);
    return StagingCut(path) ? -1 : size;
}

void TestFamilyGetData(const MListRecord &rec, long now)
{
    if (rec.first) {
        FILE *f = HostOpen(DEVICELIST_STAGING, "wb");
        if (f != nullptr) {
            SetStagingCut(DEVICELIST_STAGING, false);
            CloseStaging(DEVICELIST_STAGING, f);
        }
    }
    for (const TestStaging &s : STAGING)
        WriteElement(s, rec.first != 0, rec.Addr);
    if (!rec.last)
        return;

    if (StagingCut(DEVICELIST_STAGING) || !CopyFile(DEVICELIST_STAGING, DEVICE_LIST))
        printf("Test write %s fail!\n", DEVICE_LIST);
    time_t t = (time_t)now;
    struct tm tm;
    ClockLocal(&t, &tm);
    char target[128];
    for (const TestStaging &s : STAGING) {
        long size = CloseStagingFile(s.path);
        if (size <= s.threshold)
            continue;
        if (s.target != nullptr) {
            snprintf(target, sizeof target, s.target, FALLBACK_ROOT, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
            // Its folders are there once a real family has made the tree.
            RemoveCutReplacements(target);
            if (!CopyFile(s.path, target) && errno != ENOENT)
                printf("Test write %s fail!\n", target);
            continue;
        }
        printf("tmpsize = %d, filesize = %d\n", (int)s_milist_size, (int)size);
        if (size == s_milist_size)
            continue;
        MIListName(target, sizeof target, &tm);
        // Remembered only once published, so a failed copy is tried again.
        if (CopyFile(s.path, target))
            s_milist_size = size;
        else
            printf("Test write %s fail!\n", target);
    }
    SyncAll();
}
