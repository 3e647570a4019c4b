// Record text buffers, the staging-and-copy rule that assembles one slot
// file from the records of all families, and the ENV record format.
#include "output/output.h"
#include "services/places.h"
#include "services/services.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// ---- RecordBuffer ------------------------------------------------------------

static char EMPTY_TEXT[1] = "";

RecordBuffer::RecordBuffer(size_t size) : m_text(nullptr), m_len(0), m_size(0)
{
    m_text = EMPTY_TEXT;
    if (size == 0)
        return;  // a family without records of this kind
    m_text = new (std::nothrow) char[size];
    if (m_text == nullptr) {
        // Every append fails and says so; the daemon goes on without records.
        printf("RecordBuffer: no memory for %zu bytes\n", size);
        m_text = EMPTY_TEXT;
        return;
    }
    m_size = size;
    m_text[0] = '\0';
}

RecordBuffer::~RecordBuffer()
{
    if (m_size > 0)
        delete[] m_text;
}

void RecordBuffer::Clear()
{
    m_len = 0;
    if (m_size > 0)
        m_text[0] = '\0';
}

int RecordBuffer::Append(const char *text)
{
    size_t n = strlen(text);
    if (m_size == 0 || n >= m_size - m_len)
        return 0;
    memcpy(m_text + m_len, text, n + 1);
    m_len += n;
    return 1;
}

int RecordBuffer::Appendf(const char *format, ...)
{
    if (m_size == 0)
        return 0;
    size_t room = m_size - m_len;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(m_text + m_len, room, format, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= room) {
        m_text[m_len] = '\0';  // a cut text is no part of a record
        return 0;
    }
    m_len += (size_t)n;
    return 1;
}

void RecordBuffer::Rewind(size_t mark)
{
    if (mark < m_len) {
        m_len = mark;
        m_text[m_len] = '\0';
    }
}

// ---- slot files and the staging-and-copy rule ----------------------------------

static const char OPEN_TAG[] = "<records>";
static const char CLOSE_TAG[] = "</records>";
enum { MIN_COPY_SIZE = 42 };  // opening and closing tags and padding alone are 21

const char *StagingName(SlotKind kind)
{
    switch (kind) {
    case SLOT_LOG:
        return LOG_STAGING;
    case SLOT_ERRLOG:
        return ERRLOG_STAGING;
    default:
        return ENV_STAGING;
    }
}

// ---- staging files cut by a failed write --------------------------------------

static const char *const STAGING_FILES[] = {
    LOG_STAGING, ERRLOG_STAGING, ENV_STAGING, DEVICELIST_STAGING, MILIST_STAGING,
};
static bool s_cut[sizeof STAGING_FILES / sizeof STAGING_FILES[0]];

static bool *CutMark(const char *staging)
{
    for (size_t i = 0; i < sizeof STAGING_FILES / sizeof STAGING_FILES[0]; ++i) {
        if (strcmp(staging, STAGING_FILES[i]) == 0)
            return &s_cut[i];
    }
    return nullptr;
}

void SetStagingCut(const char *staging, bool cut)
{
    bool *mark = CutMark(staging);
    if (mark != nullptr)
        *mark = cut;
}

bool StagingCut(const char *staging)
{
    bool *mark = CutMark(staging);
    return mark != nullptr && *mark;
}

int CloseStaging(const char *staging, FILE *fp)
{
    // The stream keeps the error of any write before; the close flushes
    // the rest.
    bool failed = ferror(fp) != 0;
    if (fclose(fp) != 0 || failed) {
        SetStagingCut(staging, true);
        return 0;
    }
    return 1;
}

// ---- a write that failed: the storage's bit, then the fallback tree ----------

uint32_t StorageBit(const char *usb_root, const char *file)
{
    uint32_t bits = 0;
    if (usb_root != nullptr && strstr(file, usb_root) != nullptr)
        bits |= SYS_SAVE_USB_FAIL;
    if (strstr(file, SD_ROOT) != nullptr)
        bits |= SYS_SAVE_SD_FAIL;
    return bits;
}

bool InFallbackTree(const char *file)
{
    return strstr(file, FALLBACK_ROOT) != nullptr;
}

int FallbackName(const char *usb_root, const char *file, char *out, size_t size)
{
    const char *roots[] = {usb_root, SD_ROOT};
    for (const char *root : roots) {
        size_t n = root != nullptr ? strlen(root) : 0;
        if (n > 0 && strncmp(file, root, n) == 0) {
            int m = snprintf(out, size, "%s%s", FALLBACK_ROOT, file + n);
            return m >= 0 && (size_t)m < size ? 1 : 0;
        }
    }
    return 0;
}

int WriteOrFallback(const FallbackWrite &w, uint32_t &sys_flags, const struct tm *now)
{
    int r = w.write(w.file, w.data);
    if (r == 1) {
        SaveLogf(now, "%s : write %s OK", w.prefix, w.file);
        sys_flags &= ~w.bit;
        return 1;
    }
    SaveLogf(now, r == 0 ? "%s : write %s Fail" : "%s : open %s Fail", w.prefix, w.file);
    sys_flags |= w.bit;
    if (InFallbackTree(w.file))
        return 0;  // the file already lay in the fallback tree

    char fallback[PATH_SIZE + 16];
    r = FallbackName(w.usb_root, w.file, fallback, sizeof fallback) ? w.write(fallback, w.data)
                                                                    : w.unnamed;
    SaveLogf(now,
             r == 1   ? "%s : write to tmp OK"
             : r == 0 ? "%s : write to tmp Fail"
                      : "%s : open tmp Fail",
             w.prefix);
    return r == 1 ? 1 : 0;
}

// A slot file (or its fallback twin) written as a copy of the staging file
// in data; a stick or card may lose power or be pulled, so the copy is
// synced before it counts, but not in RAM.
static int CopyStagingTo(const char *path, const void *data)
{
    // What a copy cut short (a kill) left aside goes; this one starts afresh.
    RemoveCutReplacements(path);
    return CopyFile(static_cast<const char *>(data), path, !InFallbackTree(path)) ? 1 : 0;
}

// The last call's part: a closed staging file of size bytes copied to its
// slot file, else to the same slot below /tmp/test.
static int CopyStaging(const SaveRule &rule, const char *staging, long size,
                       const char *slot_file, uint32_t &sys_flags, const struct tm *now)
{
    if (StagingCut(staging)) {
        SaveLogf(now, "%s : %s is cut, %s not written", rule.prefix, staging, slot_file);
        printf("%s is cut, %s not written\n", staging, slot_file);
        return 0;
    }
    if (size < MIN_COPY_SIZE) {
        printf(rule.too_small, (int)size);
        return 1;
    }

    bool flagged = rule.kind == SLOT_LOG || rule.kind == SLOT_ERRLOG;
    FallbackWrite w = {rule.prefix, slot_file, rule.usb_root,
                       flagged ? StorageBit(rule.usb_root, slot_file) : 0,
                       CopyStagingTo, staging, 0};
    return WriteOrFallback(w, sys_flags, now);
}

int SaveSlotFile(const SaveRule &rule, const RecordBuffer *buf, const char *slot_file,
                 uint32_t &sys_flags, bool first, bool last, const struct tm *now)
{
    const char *staging = StagingName(rule.kind);
    long size = 0;
    FILE *fp;
    if (first) {
        SetStagingCut(staging, false);
        fp = HostOpen(staging, "wb");
        if (fp != nullptr) {
            fwrite(OPEN_TAG, 1, sizeof OPEN_TAG - 1, fp);
            size = (long)sizeof OPEN_TAG - 1;
        }
    } else {
        size = HostFileSize(staging);
        if (size < 0)
            size = 0;
        fp = HostOpen(staging, "ab");
    }

    const char *records = buf != nullptr ? buf->Text() : "";
    size_t records_len = buf != nullptr ? buf->Length() : 0;
    // The closing tag and the blanks that make the whole a multiple of 3.
    char tail[sizeof CLOSE_TAG + 2] = "";
    if (last) {
        size_t n = sizeof CLOSE_TAG - 1;
        memcpy(tail, CLOSE_TAG, n);
        while ((size + (long)(records_len + n)) % 3 != 0)
            tail[n++] = ' ';
        tail[n] = '\0';
    }

    if (fp == nullptr) {
        SaveLogf(now, "%s : open %s Fail", rule.prefix, staging);
        printf("open %s Fail!\n", staging);
        return 0;
    }
    size_t tail_len = strlen(tail);
    fwrite(records, 1, records_len, fp);
    fwrite(tail, 1, tail_len, fp);
    size += (long)(records_len + tail_len);
    if (!CloseStaging(staging, fp)) {
        // A cut staging file (a full /tmp) is never copied this slot.
        SaveLogf(now, "%s : write %s Fail", rule.prefix, staging);
        printf("write %s Fail!\n", staging);
        return 0;
    }

    if (!last)
        return 1;
    return CopyStaging(rule, staging, size, slot_file, sys_flags, now);
}

// ---- ENV records ----------------------------------------------------------------

int FormatTemperature(char *out, size_t size, unsigned point, int temp)
{
    // The product is formed in double and printed in single precision.
    static const double SCALE[] = {1.0, 0.1, 0.01, 0.001, 0.0001};
    static const char *const FORMAT[] = {
        nullptr,
        "<Temperature>%.1f</Temperature>",
        "<Temperature>%.2f</Temperature>",
        "<Temperature>%.3f</Temperature>",
        "<Temperature>%.4f</Temperature>",
    };
    if (size > 0)
        out[0] = '\0';
    if (point > 4) {
        puts("Out of range!");
        return 0;
    }
    int n;
    if (point == 0)
        n = snprintf(out, size, "<Temperature>%d</Temperature>", temp);
    else
        n = snprintf(out, size, FORMAT[point], (double)(float)(temp * SCALE[point]));
    return n >= 0 && (size_t)n < size ? 1 : 0;
}

int AppendEnvRecord(RecordBuffer &buf, int dev_id, const struct tm *cycle, bool answered,
                    unsigned point, int temp)
{
    size_t mark = buf.Mark();
    char tag[64] = "";
    if (answered)
        FormatTemperature(tag, sizeof tag, point, temp);
    if (buf.Appendf("<record dev_id=\"%d\" date=\"%04d-%02d-%02d %02d:%02d:00\" sn=\"\">%s</record>",
                    dev_id, cycle->tm_year + 1900, cycle->tm_mon + 1, cycle->tm_mday,
                    cycle->tm_hour, cycle->tm_min, tag))
        return 1;
    buf.Rewind(mark);
    return 0;
}

// ---- bounded readings of serial texts ------------------------------------------

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

long long ReadHex(const char *text, int max_digits)
{
    long long value = 0;
    for (int i = 0; i < max_digits && text[i] != '\0'; ++i) {
        int d = HexValue(text[i]);
        if (d < 0)
            break;
        value = value * 16 + d;
    }
    return value;
}

long long ReadDecimal(const char *text, int max_digits)
{
    long long value = 0;
    for (int i = 0; i < max_digits && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

// ---- a family's output member and its save operations ---------------------------

FamilyOutput::FamilyOutput(size_t log_size, size_t errlog_size, size_t env_size)
    : m_log_buf(log_size), m_errlog_buf(errlog_size), m_env_buf(env_size), m_milist_size(0)
{
    memset(&m_paths, 0, sizeof m_paths);
    memset(m_log_file, 0, sizeof m_log_file);
    memset(m_errlog_file, 0, sizeof m_errlog_file);
    memset(m_env_file, 0, sizeof m_env_file);
}

RecordBuffer &FamilyOutput::Buffer(SlotKind kind)
{
    return kind == SLOT_LOG ? m_log_buf : kind == SLOT_ERRLOG ? m_errlog_buf : m_env_buf;
}

char *FamilyOutput::SlotFile(SlotKind kind)
{
    return kind == SLOT_LOG ? m_log_file : kind == SLOT_ERRLOG ? m_errlog_file : m_env_file;
}

int SaveSlot(FamilyOutput &out, const OutputRow &row, SlotKind kind, bool first, bool last,
             const struct tm *now)
{
    const RecordBuffer &buf = out.Buffer(kind);
    return SaveSlotFile(row.save[kind], buf.Size() > 0 ? &buf : nullptr, out.SlotFile(kind),
                        out.m_paths.m_sys_flags, first, last, now);
}

// ---- a staged slot left by a kill during its copy ----------------------------

static const char RECORD_START[] = "<record dev_id=";
static const char RECORD_END[] = "</record>";

// The date attribute of a record start tag at rec (up to end), as a broken-
// down time with the date and the slot's hour and minute; false when there
// is none of the form "YYYY-MM-DD HH:MM:00".
static bool RecordDate(const char *rec, const char *end, struct tm *t)
{
    static const char KEY[] = " date=\"";
    const char *close = static_cast<const char *>(memchr(rec, '>', (size_t)(end - rec)));
    if (close == nullptr)
        return false;
    const char *d = nullptr;
    for (const char *p = rec; p + sizeof KEY - 1 < close && d == nullptr; ++p) {
        if (memcmp(p, KEY, sizeof KEY - 1) == 0)
            d = p + sizeof KEY - 1;
    }
    // "2024-03-05 10:15:00" and the closing quote
    static const char SHAPE[] = "dddd-dd-dd dd:dd:00\"";
    if (d == nullptr || close - d < (long)sizeof SHAPE - 1)
        return false;
    for (size_t k = 0; k + 1 < sizeof SHAPE; ++k) {
        bool digit = d[k] >= '0' && d[k] <= '9';
        if (SHAPE[k] == 'd' ? !digit : d[k] != SHAPE[k])
            return false;
    }
    memset(t, 0, sizeof *t);
    t->tm_year = (int)ReadDecimal(d, 4) - 1900;
    t->tm_mon = (int)ReadDecimal(d + 5, 2) - 1;
    t->tm_mday = (int)ReadDecimal(d + 8, 2);
    t->tm_hour = (int)ReadDecimal(d + 11, 2);
    t->tm_min = (int)ReadDecimal(d + 14, 2);
    t->tm_isdst = -1;
    return t->tm_mon >= 0 && t->tm_mon < 12 && t->tm_mday >= 1 && t->tm_mday <= 31 &&
           t->tm_hour < 24 && t->tm_min < 60;
}

bool StagedSlot(const char *text, size_t len, struct tm *slot)
{
    const size_t open_len = sizeof OPEN_TAG - 1, close_len = sizeof CLOSE_TAG - 1;
    if (len < MIN_COPY_SIZE || len % 3 != 0 || memchr(text, '\0', len) != nullptr ||
        memcmp(text, OPEN_TAG, open_len) != 0)
        return false;
    size_t end = len;
    for (int k = 0; k < 2 && text[end - 1] == ' '; ++k)
        --end;  // the filler blanks
    if (end < open_len + close_len || memcmp(text + end - close_len, CLOSE_TAG, close_len) != 0)
        return false;
    // Records one after the other, each whole: a write cut short and
    // followed by the next family's records leaves a start without its end.
    const char *p = text + open_len, *body_end = text + end - close_len;
    int records = 0;
    while (p < body_end) {
        const size_t start_len = sizeof RECORD_START - 1, end_len = sizeof RECORD_END - 1;
        struct tm t;
        if ((size_t)(body_end - p) < start_len || memcmp(p, RECORD_START, start_len) != 0 ||
            !RecordDate(p, body_end, &t))
            return false;
        const char *q = p + start_len;
        const char *stop = nullptr;
        for (; q + end_len <= body_end; ++q) {
            if (memcmp(q, RECORD_END, end_len) == 0) {
                stop = q;
                break;
            }
            if ((size_t)(body_end - q) >= start_len && memcmp(q, RECORD_START, start_len) == 0)
                return false;
        }
        if (stop == nullptr)
            return false;
        // Every record of a slot carries the cycle's time.
        if (records++ == 0)
            *slot = t;
        else if (t.tm_year != slot->tm_year || t.tm_mon != slot->tm_mon ||
                 t.tm_mday != slot->tm_mday || t.tm_hour != slot->tm_hour ||
                 t.tm_min != slot->tm_min)
            return false;
        p = stop + end_len;
    }
    return records > 0;
}

enum { STAGED_READ_MAX = 16 << 20 };

int CopyStagedSlot(const OutputRow &row, SlotKind kind, const struct tm &now)
{
    const char *staging = StagingName(kind);
    long size = HostFileSize(staging);
    if (size < MIN_COPY_SIZE || size > STAGED_READ_MAX)
        return 0;
    char *text = static_cast<char *>(malloc((size_t)size));
    FILE *f = text != nullptr ? HostOpen(staging, "rb") : nullptr;
    bool read_whole = f != nullptr && fread(text, 1, (size_t)size, f) == (size_t)size &&
                      fgetc(f) == EOF;
    if (f != nullptr)
        fclose(f);
    struct tm slot;
    bool staged = read_whole && StagedSlot(text, (size_t)size, &slot);
    free(text);
    // Only a slot of today whose minute is past: the cycle of its own
    // minute, still to come, fills it itself.
    if (!staged || slot.tm_year != now.tm_year || slot.tm_mon != now.tm_mon ||
        slot.tm_mday != now.tm_mday ||
        slot.tm_hour * 60 + slot.tm_min >= now.tm_hour * 60 + now.tm_min)
        return 0;

    StoragePaths paths;
    memset(&paths, 0, sizeof paths);
    SetPath(paths, row.roots, &slot);
    const char *folder = kind == SLOT_LOG      ? paths.m_log_path
                         : kind == SLOT_ERRLOG ? paths.m_errlog_path
                                               : paths.m_env_path;
    const SaveRule &rule = row.save[kind];
    char slot_file[PATH_SIZE], fallback[PATH_SIZE + 16];
    if (!SlotPath(slot_file, folder, slot.tm_hour, slot.tm_min) || HostExists(slot_file))
        return 0;
    if (FallbackName(rule.usb_root, slot_file, fallback, sizeof fallback) && HostExists(fallback))
        return 0;  // saved there when the storage refused it

    OpenLog(paths.m_syslog_path, &now);
    printf("#### %s holds slot %02d%02d, not saved before the restart: copied first ####\n",
           staging, slot.tm_hour, slot.tm_min);
    SaveLogf(&now, "%s : %s holds slot %02d%02d, copied at start", rule.prefix, staging,
             slot.tm_hour, slot.tm_min);
    int r = CopyStaging(rule, staging, size, slot_file, paths.m_sys_flags, &now);
    CloseLog();
    return r == 1 ? 1 : -1;
}
