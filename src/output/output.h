// Output files shared by the device families: the storage root with its
// dated folders and status flags, record buffers and record framing, the
// staging-and-copy rule, the device list and the MIList. A family passes
// in plain data: its constant OutputRow and the FamilyOutput it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

enum { PATH_SIZE = 128 };

// m_sys_flags bits.
enum {
    SYS_NO_USB = 1,
    SYS_SAVE_USB_FAIL = 2,
    SYS_NO_SD = 4,
    SYS_SAVE_SD_FAIL = 8,
};

// The storage members every family holds.
struct StoragePaths {
    char m_root_path[PATH_SIZE];
    char m_xml_path[PATH_SIZE];
    char m_log_path[PATH_SIZE];
    char m_errlog_path[PATH_SIZE];
    char m_bms_path[PATH_SIZE];
    char m_syslog_path[PATH_SIZE];
    char m_env_path[PATH_SIZE];
    uint32_t m_sys_flags;
};

// A family's row of the root table: where it looks for a USB stick and
// where that stick is mounted, whether its fallback tree has ENV folders,
// and how it prints the chosen paths (null: prints nothing).
struct StorageRoots {
    const char *usb_check;
    const char *usb_root;
    bool fallback_env;
    void (*print_paths)(const StoragePaths &);
};

// Chooses the root (USB stick, SD card, or /tmp/test), keeps the status
// bits, ensures the day's folders for the date in now and, with a stick
// or card, the fallback tree below /tmp/test. Returns 1.
int SetPath(StoragePaths &paths, const StorageRoots &roots, const struct tm *now);

// ---- record text, slot files and the staging-and-copy rule -----------------
// Shared by the three families: each keeps its own buffers and paths and
// passes them in.

// NUL-terminated record text of a fixed capacity, allocated once when its
// owner is built and reused every cycle. It keeps its length, so an append
// costs the text appended and not a scan of the whole buffer. An append
// that does not fit changes nothing and returns 0; nothing is written past
// the end.
class RecordBuffer {
public:
    explicit RecordBuffer(size_t size);
    ~RecordBuffer();
    RecordBuffer(const RecordBuffer &) = delete;
    RecordBuffer &operator=(const RecordBuffer &) = delete;

    void Clear();
    const char *Text() const { return m_text; }
    size_t Length() const { return m_len; }
    size_t Size() const { return m_size; }
    int Append(const char *text);
    int Appendf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // A record goes in whole or not at all: Rewind(mark) drops what was
    // appended since Mark().
    size_t Mark() const { return m_len; }
    void Rewind(size_t mark);

private:
    char *m_text;
    size_t m_len;
    size_t m_size;  // bytes of m_text including the NUL; 0 when allocation failed
};

enum SlotKind { SLOT_LOG, SLOT_ERRLOG, SLOT_ENV };
// LOG_STAGING, ERRLOG_STAGING or ENV_STAGING.
const char *StagingName(SlotKind kind);

// What sets one family's save operation of one kind apart from the others.
struct SaveRule {
    SlotKind kind;
    const char *prefix;     // log-line prefix, e.g. "DataLogger SaveLogXML()"
    const char *too_small;  // console line for a running size (%d) below 42 bytes
    const char *usb_root;   // the family's USB root, e.g. "/mnt"
};

// The staging files in /tmp that the families of a cycle append to. A
// write that fails (a full /tmp) marks the file cut: a cut file is never
// copied or published, until a first call starts it afresh and clears the
// mark. CloseStaging checks every write of the stream and the close: 1,
// or 0 with the file marked cut.
void SetStagingCut(const char *staging, bool cut);
bool StagingCut(const char *staging);
int CloseStaging(const char *staging, FILE *fp);

// One save operation: appends buf (null when the family has no records of
// this kind) to the kind's staging file in /tmp, which a first call
// truncates and opens with "<records>"; a last call closes it with
// "</records>", pads it to a multiple of 3 bytes and copies it to
// slot_file, or to the same slot below /tmp/test when that copy fails.
// A slot file is complete or not there. Bits 1 and 3 of sys_flags follow
// the LOG and ERRLOG copies. Returns 1, or 0 when the staging file did not
// open or was cut, or no copy succeeded.
int SaveSlotFile(const SaveRule &rule, const RecordBuffer *buf, const char *slot_file,
                 uint32_t &sys_flags, bool first, bool last, const struct tm *now);

// ---- a write that failed: the storage's bit, then the fallback tree ----------

// The storage a file lies on, for the flag bits: SYS_SAVE_USB_FAIL below
// usb_root (null for none), SYS_SAVE_SD_FAIL below the card, 0 for neither.
uint32_t StorageBit(const char *usb_root, const char *file);
// True for a file in the fallback tree, which is RAM.
bool InFallbackTree(const char *file);
// The same file in the fallback tree: the storage root (usb_root or the
// card) at its front replaced. 0 when it starts with neither or the name
// does not fit in size.
int FallbackName(const char *usb_root, const char *file, char *out, size_t size);

// A write of one file to path, of what data holds: 1 written, 0 a write
// failed, -1 it did not open.
typedef int (*FileWrite)(const char *path, const void *data);
struct FallbackWrite {
    const char *prefix;    // log-line prefix, e.g. "DataLogger SaveBMS()"
    const char *file;      // on the storage
    const char *usb_root;  // the family's USB root
    uint32_t bit;          // the bit of sys_flags that follows this write, 0 for none
    FileWrite write;
    const void *data;
    int unnamed;  // the outcome logged when no fallback name can be formed: 0 or -1
};
// Writes w.file and logs the outcome as "<prefix> : write <file> OK"
// ("... Fail", "open <file> Fail"), clearing w.bit on success and setting it
// on failure; then, unless the file already lies in the fallback tree, the
// same write to its fallback twin, logged "<prefix> : write to tmp OK" or
// "... Fail" or "open tmp Fail". 1 when either write succeeded, else 0.
int WriteOrFallback(const FallbackWrite &w, uint32_t &sys_flags, const struct tm *now);

// A staging file as a last call leaves it: "<records>", whole records
// that all carry the same slot time, "</records>", the filler blanks, 42
// bytes or more. True with the slot's date, hour and minute in *slot.
bool StagedSlot(const char *text, size_t len, struct tm *slot);
// At start, for a slot whose copy a kill cut short: when the kind's staging
// file holds a staged slot of now's day whose minute is past, and neither
// its slot file (on the storage the row's roots choose) nor its fallback
// twin is there, it is copied by the rule of a last call, with one line.
// 1 copied, -1 that copy failed, 0 nothing to copy.
struct OutputRow;
int CopyStagedSlot(const OutputRow &row, SlotKind kind, const struct tm &now);

// The temperature tag for decimal places point and raw count temp into
// out; 0 and "Out of range!" on the console when point is above 4.
int FormatTemperature(char *out, size_t size, unsigned point, int temp);
// Appends one ENV record: the start tag for dev_id and the cycle time,
// the temperature tag when both reads of the call answered, "</record>".
// Returns 1, or 0 when the record did not fit (buf unchanged).
int AppendEnvRecord(RecordBuffer &buf, int dev_id, const struct tm *cycle, bool answered,
                    unsigned point, int temp);

// Bounded readings of serial texts: at most max_digits digits from text,
// stopping at the first other character or the NUL; 0 when text begins
// with none.
long long ReadHex(const char *text, int max_digits);
int HexValue(char c);  // 0..15, or -1 for a character that is no hex digit
long long ReadDecimal(const char *text, int max_digits);

// The slot file of a dated folder: folder + "/HHMM". False (out empty)
// when the folder is empty or the name does not fit PATH_SIZE.
bool SlotPath(char *out, const char *folder, int hour, int minute);

// ERRLOG parts shared by the families. Report time: a status flag is set
// and the cycle is on an even hour at minute 0.
bool IsReportTime(uint32_t sys_flags, int hour, int minute);
// Appends the system codes of the set bits 0 to 3, in bit order.
int AppendSystemCodes(RecordBuffer &buf, uint32_t sys_flags);

// ---- device list and MIList, shared by the families ------------------------

// The device list's staging file, "w" when first, else "a"; null when it
// did not open.
FILE *OpenDeviceListStaging(bool first);
// Closes it and, when last, publishes it as /tmp/DeviceList (the list
// published before stays when that fails). Null when all went well, else
// the file that could not be written.
const char *CloseDeviceListStaging(FILE *fp, bool last);
// The record that holds the first occurrence of key at or after from in
// the record text: from 80 characters before the key (not before text),
// the first "<record dev_id=" and the "</record>" that follows it.
// Returns its start and sets *len, or null when there is none.
const char *FindRecord(const char *text, const char *from, const char *key, size_t *len);
// What FindRecord finds for one key: the record of its first occurrence,
// and the record of its next occurrence from that record's "</record>" on
// (a two-channel MI's channel B); null starts for none.
struct RecordSpan {
    const char *rec;
    size_t len;
    const char *rec_b;
    size_t len_b;
};
// The spans of count keys in text in one pass over it per distinct key
// length, not one per key: the device list of a whole plant stays linear.
void FindRecords(const char *text, const char *const *keys, int count, RecordSpan *spans);
// A device-list part from a span: "<TAG>", its record (with second, also
// the channel-B record), "</TAG>"; or "Empty" and 0 without a record.
int WriteSpanPart(FILE *fp, const char *tag, const RecordSpan &span, bool second);
// One part of a device-list line: "<TAG>", the record holding key in text
// (with second, also the next one holding key: the channel-B record),
// "</TAG>"; or "Empty" and 0 when key is not found.
int WriteRecordPart(FILE *fp, const char *tag, const char *text, const char *key, bool second);

// ---- what a family passes in ---------------------------------------------------

// A family's constant row: everything that sets its files and lines apart.
struct OutputRow {
    const char *family;  // prefix of its list log lines: "DataLogger", "CyberPower", "ADtek_CS1"
    StorageRoots roots;
    SaveRule save[3];        // its LOG, ERRLOG and ENV save operations, by SlotKind
    bool print_slot_paths;   // "log path = %s" and "errlog path = %s" when the slots are set
    const char *devicelist_start;  // "#### SaveDeviceList Start ####"
    const char *milist_start;      // its "... Set MIList XML start ..." line
};

// The output member every family object holds: its storage paths and
// flags, its slot files of the current call, its record buffers (size 0:
// the family writes no records of that kind) and the size of its last
// MIList publication.
struct FamilyOutput {
    FamilyOutput(size_t log_size, size_t errlog_size, size_t env_size);
    FamilyOutput(const FamilyOutput &) = delete;
    FamilyOutput &operator=(const FamilyOutput &) = delete;

    RecordBuffer &Buffer(SlotKind kind);
    char *SlotFile(SlotKind kind);

    StoragePaths m_paths;
    RecordBuffer m_log_buf;
    RecordBuffer m_errlog_buf;
    RecordBuffer m_env_buf;
    char m_log_file[PATH_SIZE];
    char m_errlog_file[PATH_SIZE];
    char m_env_file[PATH_SIZE];
    int m_milist_size;
};

// SetPath with the family's root row (date from t: the family's m_tm).
int SetPath(FamilyOutput &out, const OutputRow &row, const struct tm *t);
// Sets the kind's slot file from its dated folder and the cycle's hour and
// minute; prints "env path = %s", and the LOG and ERRLOG ones when the row
// says so. Returns 1.
int SetSlotFile(FamilyOutput &out, const OutputRow &row, SlotKind kind, const struct tm &cycle);
// The kind's save operation of the family (SaveSlotFile with its rule, its
// buffer and its slot file); log lines carry now.
int SaveSlot(FamilyOutput &out, const OutputRow &row, SlotKind kind, bool first, bool last,
             const struct tm *now);

// ---- record framing ----------------------------------------------------------------

// What a record's start tag names: dev_id, and the sn text (letter, when
// not 0, written before it).
struct RecordId {
    long long dev_id;
    char letter;
    const char *sn;
};
// Appends "<record dev_id=... date=... sn=...>" with the cycle's date,
// hour and minute (seconds "00").
int AppendRecordStart(RecordBuffer &buf, const RecordId &id, const struct tm &cycle);
// Closes the record begun at mark with "</record>". A record goes in whole
// or not at all: when ok is 0 or the tag does not fit, it is taken out
// again, said on the console ("<kind> buffer full, record of <sn>
// dropped") and in the log ("<op> : buffer full, <sn> dropped", time now).
// Returns 1 when the record is in.
int EndRecord(RecordBuffer &buf, size_t mark, int ok, const char *kind, const char *op,
              const char *sn, const struct tm *now);

// ---- the family's part of the device list and the MIList ---------------------------

// Prints the row's start line and opens the device list's staging file;
// null (said on the console and in the log) when it did not open.
FILE *BeginDeviceList(const OutputRow &row, bool first, const struct tm *now);
// The head of a device's line: address, SN, STATE and DEVICE.
void WriteDeviceHead(FILE *fp, int addr, const char *sn, int state, const char *device);
// Closes (and when last publishes) the list with its lines: 1, or 0 when
// a write failed.
int EndDeviceList(const OutputRow &row, FILE *fp, bool last, const struct tm *now);

// One record block of the MIList; a null text leaves its line out.
struct MIListBlock {
    const char *sn;
    const char *ori_sn;
    int port;
    int slave_id;
    const char *maker;       // "MORVEK"
    const char *model;       // the text of the Model tag
    const char *other_type;  // "0", "2"
    long long dev_id;
};
void WriteMIListBlock(FILE *fp, const MIListBlock &block);
// The MIList staging file, "wb" when first, else "ab"; prints the row's
// start line and, when first, writes "<records>\n". On failure says so on
// the console and in the log and returns null.
FILE *BeginMIList(const OutputRow &row, bool first, const struct tm *now);
// The name a MIList of minute t is published under in /tmp:
// "MIList_YYYYMMDD_HHMM00"; 40 bytes hold it for any year.
void MIListName(char *out, size_t size, const struct tm *t);
// Writes "</records>" when last and closes; a last call then publishes the
// list as /tmp/MIList_YYYYMMDD_HHMM00 (time t, the family's m_tm) when its
// size differs from out.m_milist_size, removing the earlier ones, and only
// then remembers the size. Returns 1, or 0 when a write failed (logged).
int EndMIList(FamilyOutput &out, const OutputRow &row, FILE *fp, bool last, const struct tm *t);
