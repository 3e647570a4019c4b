// The device list and the MIList in /tmp: the staging files that every
// family appends its part to, the record look-up of the device-list
// lines, the publication of the MIList, and the native family's parts.
#include "native/cz655.h"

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

static const char *DeviceName(int device)
{
    if (device < 0)
        return "Morvek_unknown";
    return device > MI_DEVICE_LIMIT ? "Morvek-Hybrid" : "Morvek-MI";
}

int CZ655::SaveDeviceList(bool first, bool last)
{
    puts("#### SaveDeviceList Start ####");
    FILE *fp = OpenDeviceListStaging(first);
    if (fp == nullptr) {
        puts("#### SaveDeviceList open file Fail ####");
        SaveLog("DataLogger SaveDeviceList() : fopen fail", m_tm);
        return 0;
    }
    int count = m_snCount < DEVICE_COUNT ? m_snCount : DEVICE_COUNT;
    for (int i = 0; i < count; ++i) {
        char sn[SN_TEXT];
        if (EntrySerial(i, sn) == 0)
            continue;
        const DeviceRecord &dev = m_devices[i];
        fprintf(fp, "%03d <SN>%s</SN> <STATE>%d</STATE> <DEVICE>%s</DEVICE> ", dev.m_Addr, sn,
                dev.m_Online, DeviceName(dev.m_Device));
        if (dev.m_Online == 0) {
            fputs("Empty Empty", fp);
        } else {
            // The LOG key leaves out the first character, so that it matches
            // the A and B forms of a two-channel MI's sn as well.
            bool dual = RecordKind(dev.m_Device, sn) == REC_MI_DUAL;
            if (!WriteRecordPart(fp, "ENERGY", m_log_buf.Text(), sn + 1, dual))
                printf("%d log index_tmp = NULL!\n", dev.m_Addr);
            if (!WriteRecordPart(fp, "ERROR", m_errlog_buf.Text(), sn, dual))
                printf("%d errlog index_tmp = NULL!\n", dev.m_Addr);
        }
        fputc('\n', fp);
    }
    if (const char *failed = CloseDeviceListStaging(fp, last)) {
        printf("#### SaveDeviceList write %s Fail ####\n", failed);
        SaveLogf(m_tm, "DataLogger SaveDeviceList() : write %s Fail", failed);
        return 0;
    }
    puts("#### SaveDeviceList OK ####");
    SaveLog("DataLogger SaveDeviceList() : OK", m_tm);
    return 1;
}

// ---- MIList ----------------------------------------------------------------------

FILE *OpenMIListStaging(bool first, const char *prefix, const char *start_line,
                        const struct tm *now)
{
    if (first)
        SetStagingCut(MILIST_STAGING, false);
    FILE *fp = HostOpen(MILIST_STAGING, first ? "wb" : "ab");
    if (fp == nullptr) {
        printf("open %s fail\n", MILIST_STAGING);
        SaveLogf(now, "%s WriteMIListXML() : fopen %s fail", prefix, MILIST_STAGING);
        return nullptr;
    }
    puts(start_line);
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

int CloseMIListStaging(FILE *fp, bool last, int &milist_size, const char *prefix,
                       const struct tm *t)
{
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
        SaveLogf(t, "%s WriteMIListXML() : write %s Fail", prefix, failed);
        return 0;
    }
    SaveLog("DataLogger WriteMIListXML() : OK", t);
    return 1;
}

// One MIList record block of a native device; letter 'A' or 'B' for a
// channel of a two-channel MI, 0 otherwise.
static void WriteNativeBlock(FILE *fp, const char *sn, char letter, int port, int addr,
                             int model, const char *other_type)
{
    fputs("\t<record>\n", fp);
    if (letter != 0)
        fprintf(fp, "\t\t<sn>%c%s</sn>\n", letter, sn + 1);
    else
        fprintf(fp, "\t\t<sn>%s</sn>\n", sn);
    fprintf(fp, "\t\t<OriSn>%s</OriSn>\n", sn);
    fprintf(fp, "\t\t<port>COM%d</port>\n", port);
    fprintf(fp, "\t\t<slaveId>%d</slaveId>\n", addr);
    fputs("\t\t<Manufacturer>MORVEK</Manufacturer>\n", fp);
    fprintf(fp, "\t\t<Model>%d</Model>\n", model);
    if (other_type != nullptr)
        fprintf(fp, "\t\t<OtherType>%s</OtherType>\n", other_type);
    fprintf(fp, "\t\t<dev_id>%lld</dev_id>\n", CZ655::DevId(sn, letter));
    fputs("\t</record>\n", fp);
}

int CZ655::WriteMIListXML()
{
    struct tm now_tm;
    const struct tm *t = m_tm;
    if (t == nullptr) {
        time_t now = time(nullptr);
        t = localtime_r(&now, &now_tm);
    }
    FILE *fp = OpenMIListStaging(m_first, "DataLogger",
                                 "==================== Set MIList XML start ====================",
                                 t);
    if (fp == nullptr)
        return 0;
    int count = m_snCount < DEVICE_COUNT ? m_snCount : DEVICE_COUNT;
    for (int i = 0; i < count; ++i) {
        char sn[SN_TEXT];
        if (EntrySerial(i, sn) == 0)
            continue;
        const DeviceRecord &dev = m_devices[i];
        int port = m_cfg.m_com_port;
        if (dev.m_Device < 0) {
            WriteNativeBlock(fp, sn, 0, port, dev.m_Addr, DecimalModel(sn), nullptr);
        } else if (dev.m_Device > MI_DEVICE_LIMIT) {
            // A hybrid's model is characters 7 and 8, hexadecimal.
            int model = strnlen(sn, SN_TEXT - 1) > 6 ? (int)ReadHex(sn + 6, 2) : 0;
            WriteNativeBlock(fp, sn, 0, port, dev.m_Addr, model, "2");
        } else {
            // Here the model number is read in decimal: "000A" is a
            // single-channel MI in this list.
            int model = DecimalModel(sn);
            printf("Get index %d model = %d\n", i, model);
            if (model >= 3) {
                WriteNativeBlock(fp, sn, 'A', port, dev.m_Addr, model, "0");
                WriteNativeBlock(fp, sn, 'B', port, dev.m_Addr, model, "0");
            } else {
                WriteNativeBlock(fp, sn, 0, port, dev.m_Addr, model, "0");
            }
        }
    }
    return CloseMIListStaging(fp, m_last, m_milist_size, "DataLogger", t);
}
