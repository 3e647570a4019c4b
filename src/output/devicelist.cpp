// The device list and the MIList in /tmp: the staging files that every
// family appends its part to, the record look-up of the device-list
// lines, the framing of a family's part and the publication of both.
#include "output/output.h"

#include "services/services.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>

static const char DEVICELIST_STAGING[] = "/tmp/tmpDeviceList";
static const char DEVICELIST[] = "/tmp/DeviceList";
static const char MILIST_STAGING[] = "/tmp/tmpMIList";
static const char RECORD_START[] = "<record dev_id=";
static const char RECORD_END[] = "</record>";
enum { BACK_STEP = 80 };  // the key sits at most this far behind its record's start

// ---- device list ---------------------------------------------------------------

FILE *OpenDeviceListStaging(bool first)
{
    if (first)
        SetStagingCut(DEVICELIST_STAGING, false);
    return HostOpen(DEVICELIST_STAGING, first ? "w" : "a");
}

const char *CloseDeviceListStaging(FILE *fp, bool last)
{
    if (!CloseStaging(DEVICELIST_STAGING, fp))
        return DEVICELIST_STAGING;
    if (!last)
        return nullptr;
    // A cut list is not published; the one published before stays.
    if (StagingCut(DEVICELIST_STAGING) || !CopyFile(DEVICELIST_STAGING, DEVICELIST))
        return DEVICELIST;
    SyncAll();
    return nullptr;
}

const char *FindRecord(const char *text, const char *from, const char *key, size_t *len)
{
    const char *p = strstr(from, key);
    if (p == nullptr)
        return nullptr;
    const char *start = p - text > BACK_STEP ? p - BACK_STEP : text;
    const char *rec = strstr(start, RECORD_START);
    const char *end = rec != nullptr ? strstr(rec, RECORD_END) : nullptr;
    if (end == nullptr)
        return nullptr;
    *len = (size_t)(end - rec) + sizeof RECORD_END - 1;
    return rec;
}

int WriteRecordPart(FILE *fp, const char *tag, const char *text, const char *key, bool second)
{
    size_t len = 0;
    const char *rec = FindRecord(text, text, key, &len);
    if (rec == nullptr) {
        fputs("Empty", fp);
        return 0;
    }
    // The records go to the file straight from the buffer: a line has no
    // length limit and is never cut.
    fprintf(fp, "<%s>", tag);
    fwrite(rec, 1, len, fp);
    if (second) {
        // The channel-B record: the next occurrence of the key after record A.
        size_t len_b = 0;
        const char *rec_b = FindRecord(text, rec + len - (sizeof RECORD_END - 1), key, &len_b);
        if (rec_b != nullptr)
            fwrite(rec_b, 1, len_b, fp);
    }
    fprintf(fp, "</%s>", tag);
    return 1;
}

FILE *BeginDeviceList(const OutputRow &row, bool first, const struct tm *now)
{
    puts(row.devicelist_start);
    FILE *fp = OpenDeviceListStaging(first);
    if (fp == nullptr) {
        puts("#### SaveDeviceList open file Fail ####");
        SaveLogf(now, "%s SaveDeviceList() : fopen fail", row.family);
    }
    return fp;
}

void WriteDeviceHead(FILE *fp, int addr, const char *sn, int state, const char *device)
{
    fprintf(fp, "%03d <SN>%s</SN> <STATE>%d</STATE> <DEVICE>%s</DEVICE> ", addr, sn, state,
            device);
}

int EndDeviceList(const OutputRow &row, FILE *fp, bool last, const struct tm *now)
{
    if (const char *failed = CloseDeviceListStaging(fp, last)) {
        printf("#### SaveDeviceList write %s Fail ####\n", failed);
        SaveLogf(now, "%s SaveDeviceList() : write %s Fail", row.family, failed);
        return 0;
    }
    puts("#### SaveDeviceList OK ####");
    SaveLogf(now, "%s SaveDeviceList() : OK", row.family);
    return 1;
}

// ---- MIList ----------------------------------------------------------------------

FILE *BeginMIList(const OutputRow &row, bool first, const struct tm *now)
{
    if (first)
        SetStagingCut(MILIST_STAGING, false);
    FILE *fp = HostOpen(MILIST_STAGING, first ? "wb" : "ab");
    if (fp == nullptr) {
        printf("open %s fail\n", MILIST_STAGING);
        SaveLogf(now, "%s WriteMIListXML() : fopen %s fail", row.family, MILIST_STAGING);
        return nullptr;
    }
    puts(row.milist_start);
    if (first)
        fputs("<records>\n", fp);
    return fp;
}

// "rm /tmp/MIList_*", done in place: every file of /tmp whose name starts
// so, but the one just published, and leftovers of publications cut short.
static void RemoveOldMILists(const char *keep)
{
    HostPath dir("/tmp");
    DIR *d = dir.ok() ? opendir(dir.c_str()) : nullptr;
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "MIList_", 7) != 0 && strncmp(e->d_name, ".MIList_", 8) != 0)
            continue;
        char name[PATH_SIZE + 256];
        if (snprintf(name, sizeof name, "/tmp/%s", e->d_name) < (int)sizeof name &&
            strcmp(name, keep) != 0)
            HostUnlink(name);
    }
    closedir(d);
}

int EndMIList(FamilyOutput &out, const OutputRow &row, FILE *fp, bool last, const struct tm *t)
{
    int &milist_size = out.m_milist_size;
    if (last)
        fputs("</records>", fp);
    puts("===================== Set MIList XML end =====================");
    const char *failed = CloseStaging(MILIST_STAGING, fp) ? nullptr : MILIST_STAGING;
    char name[64];
    if (failed == nullptr && last) {
        SyncAll();
        long size = StagingCut(MILIST_STAGING) ? -1 : HostFileSize(MILIST_STAGING);
        if (size < 0) {
            failed = MILIST_STAGING;
        } else if (size != milist_size) {
            // A new name only when the list changed, so an unchanged list
            // keeps its name and time stamp. The new list is in place
            // before the old ones go, and its size is remembered only then,
            // so a publication that failed is tried again.
            puts("clean old MIList");
            snprintf(name, sizeof name, "/tmp/MIList_%4d%02d%02d_%02d%02d00", t->tm_year + 1900,
                     t->tm_mon + 1, t->tm_mday, t->tm_hour, t->tm_min);
            printf("run command : \ncp %s %s\n", MILIST_STAGING, name);
            if (CopyFile(MILIST_STAGING, name)) {
                RemoveOldMILists(name);
                milist_size = (int)size;
            } else {
                failed = name;
            }
        }
    }
    if (failed != nullptr) {
        printf("write %s fail\n", failed);
        SaveLogf(t, "%s WriteMIListXML() : write %s Fail", row.family, failed);
        return 0;
    }
    SaveLog("DataLogger WriteMIListXML() : OK", t);
    return 1;
}

void WriteMIListBlock(FILE *fp, const MIListBlock &b)
{
    fputs("\t<record>\n", fp);
    if (b.sn != nullptr)
        fprintf(fp, "\t\t<sn>%s</sn>\n", b.sn);
    if (b.ori_sn != nullptr)
        fprintf(fp, "\t\t<OriSn>%s</OriSn>\n", b.ori_sn);
    fprintf(fp, "\t\t<port>COM%d</port>\n", b.port);
    fprintf(fp, "\t\t<slaveId>%d</slaveId>\n", b.slave_id);
    fprintf(fp, "\t\t<Manufacturer>%s</Manufacturer>\n", b.maker);
    fprintf(fp, "\t\t<Model>%s</Model>\n", b.model);
    if (b.other_type != nullptr)
        fprintf(fp, "\t\t<OtherType>%s</OtherType>\n", b.other_type);
    fprintf(fp, "\t\t<dev_id>%lld</dev_id>\n", b.dev_id);
    fputs("\t</record>\n", fp);
}
