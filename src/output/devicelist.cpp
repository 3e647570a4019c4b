// The device list and the MIList in /tmp: the staging files that every
// family appends its part to, the record look-up of the device-list
// lines, the framing of a family's part and the publication of both.
#include "output/output.h"

#include "services/places.h"
#include "services/services.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>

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
    if (StagingCut(DEVICELIST_STAGING) || !CopyFile(DEVICELIST_STAGING, DEVICE_LIST))
        return DEVICE_LIST;
    SyncAll();
    return nullptr;
}

// The span of the record around an occurrence of a key at p, as FindRecord
// takes it; false when there is none.
static bool RecordAround(const char *text, const char *p, const char **rec, size_t *len)
{
    const char *start = p - text > BACK_STEP ? p - BACK_STEP : text;
    const char *r = strstr(start, RECORD_START);
    const char *end = r != nullptr ? strstr(r, RECORD_END) : nullptr;
    if (end == nullptr)
        return false;
    *rec = r;
    *len = (size_t)(end - r) + sizeof RECORD_END - 1;
    return true;
}

const char *FindRecord(const char *text, const char *from, const char *key, size_t *len)
{
    const char *p = strstr(from, key);
    const char *rec = nullptr;
    return p != nullptr && RecordAround(text, p, &rec, len) ? rec : nullptr;
}

// ---- the look-up of many keys in one pass ----------------------------------------
// A device list of n devices looks up n keys in a buffer holding the
// records of all n: scanning the buffer for each key would cost n times
// its length. Instead the keys of one length are hashed into a small table
// and every window of that length in the text is looked up once (a rolling
// hash), which finds each key's first occurrence, and the next one from
// its record's end, exactly where strstr would.

enum { KEY_CHUNK = 256, KEY_SLOTS = 512, HASH_BASE = 257, FILTER_BITS = 16 };

// One occurrence of key k at p: the first one gives the record and where
// the search for the second starts; the second is the first at or after
// that place (which can be the first occurrence itself).
static void Occurrence(const char *text, const char *p, RecordSpan &span, const char **from,
                       bool *first_seen, bool *second_seen)
{
    if (!*first_seen) {
        *first_seen = true;
        if (!RecordAround(text, p, &span.rec, &span.len)) {
            *second_seen = true;  // no record, so no second look-up either
            return;
        }
        *from = span.rec + span.len - (sizeof RECORD_END - 1);
    }
    if (!*second_seen && p >= *from) {
        *second_seen = true;
        if (!RecordAround(text, p, &span.rec_b, &span.len_b))
            span.rec_b = nullptr;
    }
}

// The filter bit of a hash: its bits mixed, so that keys that differ only
// in their last characters still fall on different bits.
static uint32_t FilterIndex(uint32_t h)
{
    return (h * 0x9E3779B1u) >> (32 - FILTER_BITS);
}

// FindRecords for at most KEY_CHUNK keys.
static void FindChunk(const char *text, size_t text_len, const char *const *keys, int count,
                      RecordSpan *spans)
{
    size_t lengths[KEY_CHUNK];
    const char *from[KEY_CHUNK];
    bool first_seen[KEY_CHUNK], second_seen[KEY_CHUNK], done[KEY_CHUNK];
    for (int k = 0; k < count; ++k) {
        spans[k] = RecordSpan{nullptr, 0, nullptr, 0};
        lengths[k] = strlen(keys[k]);
        from[k] = nullptr;
        first_seen[k] = second_seen[k] = false;
        done[k] = false;
    }
    for (int k = 0; k < count; ++k) {
        if (done[k])
            continue;
        const size_t n = lengths[k];
        // Every key of this length goes into the table; identical keys
        // share one entry and copy its result at the end.
        int slot_key[KEY_SLOTS];
        uint32_t slot_hash[KEY_SLOTS];
        for (int &e : slot_key)
            e = -1;
        // Most windows hold no key: one bit per hash prefix tells them
        // apart before the table is probed.
        static uint8_t filter[(1u << FILTER_BITS) / 8];
        memset(filter, 0, sizeof filter);
        int same[KEY_CHUNK];  // the table key of each key of this length
        for (int j = k; j < count; ++j) {
            same[j] = -1;
            if (done[j] || lengths[j] != n)
                continue;
            done[j] = true;
            uint32_t h = 0;
            for (size_t i = 0; i < n; ++i)
                h = h * HASH_BASE + (unsigned char)keys[j][i];
            unsigned s = h % KEY_SLOTS;
            while (slot_key[s] >= 0 &&
                   !(slot_hash[s] == h && memcmp(keys[slot_key[s]], keys[j], n) == 0))
                s = (s + 1) % KEY_SLOTS;
            if (slot_key[s] < 0) {
                slot_key[s] = j;
                slot_hash[s] = h;
                uint32_t prefix = FilterIndex(h);
                filter[prefix / 8] |= (uint8_t)(1u << (prefix % 8));
            }
            same[j] = slot_key[s];
        }
        if (n == 0) {
            // An empty key is found wherever the search starts.
            Occurrence(text, text, spans[k], &from[k], &first_seen[k], &second_seen[k]);
            if (first_seen[k] && !second_seen[k])
                Occurrence(text, from[k], spans[k], &from[k], &first_seen[k], &second_seen[k]);
        } else if (n <= text_len) {
            uint32_t high = 1;  // HASH_BASE^(n-1)
            for (size_t i = 1; i < n; ++i)
                high *= HASH_BASE;
            uint32_t h = 0;
            for (size_t i = 0; i < n; ++i)
                h = h * HASH_BASE + (unsigned char)text[i];
            for (size_t at = 0;; ++at) {
                uint32_t prefix = FilterIndex(h);
                bool maybe = (filter[prefix / 8] >> (prefix % 8)) & 1;
                for (unsigned s = h % KEY_SLOTS; maybe && slot_key[s] >= 0;
                     s = (s + 1) % KEY_SLOTS) {
                    int j = slot_key[s];
                    if (slot_hash[s] == h && memcmp(keys[j], text + at, n) == 0) {
                        Occurrence(text, text + at, spans[j], &from[j], &first_seen[j],
                                   &second_seen[j]);
                        break;
                    }
                }
                if (at + n >= text_len)
                    break;
                h = (h - (unsigned char)text[at] * high) * HASH_BASE +
                    (unsigned char)text[at + n];
            }
        }
        for (int j = k; j < count; ++j) {
            if (same[j] >= 0 && same[j] != j)
                spans[j] = spans[same[j]];
        }
    }
}

void FindRecords(const char *text, const char *const *keys, int count, RecordSpan *spans)
{
    size_t text_len = strlen(text);
    for (int at = 0; at < count; at += KEY_CHUNK) {
        int n = count - at < KEY_CHUNK ? count - at : KEY_CHUNK;
        FindChunk(text, text_len, keys + at, n, spans + at);
    }
}

int WriteSpanPart(FILE *fp, const char *tag, const RecordSpan &span, bool second)
{
    if (span.rec == nullptr) {
        fputs("Empty", fp);
        return 0;
    }
    // The records go to the file straight from the buffer: a line has no
    // length limit and is never cut.
    fprintf(fp, "<%s>", tag);
    fwrite(span.rec, 1, span.len, fp);
    if (second && span.rec_b != nullptr)
        fwrite(span.rec_b, 1, span.len_b, fp);  // the channel-B record
    fprintf(fp, "</%s>", tag);
    return 1;
}

int WriteRecordPart(FILE *fp, const char *tag, const char *text, const char *key, bool second)
{
    RecordSpan span;
    FindRecords(text, &key, 1, &span);
    return WriteSpanPart(fp, tag, span, second);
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

void MIListName(char *out, size_t size, const struct tm *t)
{
    snprintf(out, size, "%s/%s%4d%02d%02d_%02d%02d00", TMP_DIR, MILIST_NAME_START,
             t->tm_year + 1900, t->tm_mon + 1, t->tm_mday, t->tm_hour, t->tm_min);
}

// "rm /tmp/MIList_*", done in place: every file of /tmp whose name starts
// so, but the one just published, and leftovers of publications cut short.
static void RemoveOldMILists(const char *keep)
{
    HostPath dir(TMP_DIR);
    DIR *d = dir.ok() ? opendir(dir.c_str()) : nullptr;
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        // A name set aside by a replacement starts with '.'.
        const char *n = e->d_name[0] == '.' ? e->d_name + 1 : e->d_name;
        if (strncmp(n, MILIST_NAME_START, sizeof MILIST_NAME_START - 1) != 0)
            continue;
        char name[PATH_SIZE + 256];
        if (snprintf(name, sizeof name, "%s/%s", TMP_DIR, e->d_name) < (int)sizeof name &&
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
            MIListName(name, sizeof name, t);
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
    // Every family logs its success with this one text.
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
