// The native device family: the maker's micro-inverters and hybrid
// inverters behind one power-line coordinator. One CZ655 object, created by
// the supervisor on first use, owns the device table, the white list, the
// family's configuration, storage paths and record buffers.
#pragma once

#include "native/registers.h"
#include "native/requestlines.h"
#include "output/output.h"
#include "services/services.h"

#include <ctime>

enum {
    QUERY_BUF_SIZE = 4096,
    // Room for the records of one device of any kind (a hybrid LOG record
    // runs to about 2.6 kB, its ERRLOG record to about 2.2 kB), so a full
    // table of 253 devices never loses a record; the tail holds the
    // closing tag and its padding.
    DEVICE_RECORD_ROOM = 4096,
    RECORD_BUF_SIZE = DEVICE_COUNT * DEVICE_RECORD_ROOM + 64,
    BMS_ROW_SIZE = 16384,
    BMS_HEADER_SIZE = 8192,
};

struct DeviceRecord {
    uint8 m_Addr;       // bus address, fixed by the record's position
    char m_Sn[SN_TEXT]; // serial text; empty when the record is free
    int m_Device;       // -2 unknown, -1 to be read, 0..9 MI, 10.. hybrid
    int m_Err;          // consecutive failed visits
    int m_Online;       // registered and answering
    int m_FWVer;        // 0 until the identification block was read
    int m_ok_time;      // seconds since the epoch of the last good exchange
};

// The native family's output row; its storage-root row.
extern const OutputRow NATIVE_OUTPUT;
extern const StorageRoots &NATIVE_ROOTS;

class CZ655 {
public:
    CZ655();
    virtual ~CZ655();

    // ---- object and polling cycle ----
    int Init(int first_addr, int port, bool open, bool timezone, int fd);
    int GetData(long now, bool first, bool last);
    void CleanParameter();
    int SetPath();
    void GetLocalTime();
    // The zone table's look-up (SetTimezone and GetNTPTime are shared).
    int GetTimezone();
    // The time's-up rule: true when a cycle that did not start at minute 0
    // finds the clock in another hour or day, or at minute 0 (m_tm is
    // refreshed).
    bool TimesUp();
    // The failure rule of one read during a device visit.
    void CountRead(int index, bool ok);

    // ---- generation-3 coordinator commands ----
    int GetPLCStatus(int index);
    int ClearWhiteList();
    int SendRejoinNetwork();
    int RunRejoin();

    // ---- white list ----
    int GetWhiteListCount();
    int DumpWhiteListCount(const uint8 *data);
    int GetWhiteListSN();
    int DumpWhiteListSN();
    int AddWhiteList(int count, const uint8 *sns);
    int DeleteWhiteList(int count, const uint8 *sns);
    int LoadWhiteList();
    int LoadWhiteListV3();
    int SaveWhiteList();

    // ---- registration ----
    int StartRegisterProcess();
    int AllocateProcess(const uint8 *data, int length);
    int WhiteListRegister();
    int WhiteListV3Init();
    int ReRegister(int index);
    int ReRegisterV3(int index);
    int DoReRegister(long now);
    int DoAllRegister(long now);

    // ---- operator request files ----
    int RunTODOList();
    int RunWhiteListChanged();
    int RunClearAll();

    // ---- device identification and micro-inverter data ----
    int GetDevice(int index);
    int GetMiIDInfo(int index);
    int GetMiIDInfoV3(int index);
    int GetMiPowerInfo(int index);
    int GetMiPowerInfoV3(int index);
    void DumpMiIDInfo(int index, const uint8 *data);
    void DumpMiPowerInfo(const uint8 *data);

    // ---- hybrid inverter register blocks ----
    int GetHybridIDData(int index);
    int GetHybridRTCData(int index);
    int GetHybridRSInfo(int index);
    int GetHybridRRSInfo(int index);
    int GetHybridRTInfo(int index);
    int SetHybridIDData(int index);
    int SetHybridRTCData(int index);
    int SetHybridRSInfo(int index);
    int SetHybridRRSInfo(int index);
    // Decode the answer's data bytes into their block and print it.
    void DumpHybridIDData(const uint8 *data);
    void DumpHybridRTCData(const uint8 *data);
    void DumpHybridRSInfo(const uint8 *data);
    void DumpHybridRRSInfo(const uint8 *data);
    void DumpHybridRTInfo(const uint8 *data);
    void DumpHybridRTInfo2(const uint8 *data);
    // The clock write of a hybrid visit: on the second cycle, then at 00:00.
    bool ClockWriteDue() const;

    // ---- hybrid status and error decoding ----
    void ParserHybridIDFlags1(int word);
    void ParserHybridIDFlags2(int word);
    void ParserHybridPVInvErrCOD1(int word);
    void ParserHybridPVInvErrCOD2(int word);
    void ParserHybridPVInvErrCOD3(int word);
    void ParserHybridDDErrCOD(int word);
    void ParserHybridDDErrCOD2(int word);
    void ParserHybridIconInfo(int low, int high);

    // ---- hybrid battery data and BMS files ----
    int GetHybridBMSInfo(int index);
    void DumpHybridBMSInfo(const uint8 *data);
    bool SetHybridBMSModule(int index);
    int GetHybridBMSModule(int index, int module);
    // Adds module's cells to the row: its registers when read, else as
    // many empty cells, so every row keeps the header's columns.
    int SetBMSFile(int index, int module, bool read = true);
    void SetBMSPath(int index);
    int SaveBMS();

    // ---- record writers ----
    // Record kinds of a table entry.
    enum { REC_MI_SINGLE = 1, REC_MI_DUAL = 2, REC_HYBRID = 3 };
    // Readings of a serial text that never go past its NUL: the model code
    // (characters 5 to 8, hexadecimal), the decimal model number of the
    // MIList (the same characters, decimal), and dev_id for channel 0 (the
    // plain record), 'A' or 'B'.
    static int ModelCode(const char *sn);
    static int DecimalModel(const char *sn);
    static long long DevId(const char *sn, char channel);
    static int RecordKind(int device, const char *sn);
    // Entry index's serial text (at most 16 characters) into out; its length.
    int EntrySerial(int index, char *out) const;
    // Report time: a status flag is set, the cycle hour is even, minute 0.
    bool ReportTime() const;
    // The ERRLOG rule of a micro-inverter just written by WriteLogXML.
    bool MiErrorLogDue() const;
    // The ERRLOG rule of a hybrid inverter: an error word, off line, report time.
    bool HybridErrorLogDue() const;
    bool HybridErrorWordSet() const;
    // The cycle time of the polling call (m_cycle_*), for the records.
    struct tm CycleTime() const;
    int SetLogXML();
    int WriteLogXML(int index);
    int SetErrorLogXML();
    int WriteErrorLogXML(int index);
    int SetEnvXML();
    int SaveLogXML(bool first, bool last);
    int SaveErrorLogXML(bool first, bool last);
    int SaveEnvXML(bool first, bool last);
    int WriteMIListXML();
    int SaveDeviceList(bool first, bool last);

    // ---- state (fields in the order the family keeps them) ----
    int m_wl_count;
    int m_wl_checksum;
    int m_wl_maxid;
    uint8 arySNobj[WHITELIST_SIZE * SN_BYTES];
    uint8 m_query_buf[QUERY_BUF_SIZE];
    uint8 m_bms_module[BMS_MODULE_SIZE];
    DeviceRecord m_devices[DEVICE_COUNT];
    int m_snCount;
    int m_usable;       // records 0..m_usable-1 have an address of their own
    bool m_wl_retry;    // the last download of the coordinator's list failed
    int m_first_addr;
    int m_fd;
    bool m_first, m_last;
    int m_cycle_stage;
    int m_loopflag;
    int m_offline;
    bool m_tz_pending;
    int m_cycle_sec, m_cycle_min, m_cycle_hour, m_cycle_day, m_cycle_mon, m_cycle_year;
    struct tm m_now;     // storage behind m_tm
    struct tm *m_tm;     // local time taken last; log lines carry it
    time_t m_cycle_time;
    int m_plcver;

    MiIDInfo m_mi_id;
    MiPowerInfo m_mi_power;
    HybridIDData m_hy_id;
    HybridRTCData m_hy_rtc;
    HybridRSInfo m_hy_rs;
    HybridRRSInfo m_hy_rrs;
    HybridRTInfo m_hy_rt;
    HybridBMSInfo m_hy_bms;
    HybridFlags m_hy_flags;
    int m_bms_read;  // battery modules read in full during this visit

    char m_req_sn[REQ_SN_SIZE];  // the operator request in progress
    int m_req_addr;
    int m_req_count;
    int m_req_data[REQ_WORDS];

    DLConfig m_cfg;  // m_sms_server .. m_stop_bits
    // Storage paths and flags, slot files, the LOG and ERRLOG buffers
    // (allocated once, cleared every cycle; no ENV records), m_milist_size.
    FamilyOutput m_out{RECORD_BUF_SIZE, RECORD_BUF_SIZE, 0};
    char m_bms_row[BMS_ROW_SIZE];
    char m_bms_file[PATH_SIZE];
    char m_bms_header[BMS_HEADER_SIZE];

private:
    // ---- coordinator (src/coordinator) ----
    // How one generation-3 command is sent and what a failed attempt prints
    // and logs (an empty line is left out).
    struct V3Exchange {
        int answer_len;     // bytes GetRespond waits for
        int min_frame;      // smallest length byte of a usable answer
        int attempts;
        int timeout_us;
        bool write_timing;  // white-list writes: 1 s, then 100 ms, 500 ms, 1 s
        uint8 retry_code;   // function code of the later attempts; 0 keeps it
        bool timed;         // the time's-up rule after every attempt
        char crc[160], crc_log[160], none[160], none_log[160];
    };
    // The frame (CRC added here) sent up to x.attempts times: 1 with the
    // answer in *answer, 0 when every attempt failed, -1 on time's up.
    int RunV3Command(uint8 *frame, int len, const V3Exchange &x, uint8 **answer);
    void V3Lines(V3Exchange &x, const char *name);  // "#### name CRC Error ####" ...
    // A 15-byte command with an acknowledgement: serial bytes 3 to 7 of sn
    // (zeros without one), parameter bytes 8 and 9. 1 when acknowledged.
    int V3Ack(const char *name, uint8 code, const uint8 *sn, uint8 p8, uint8 p9, uint8 retry_code);
    int AckCommand(const char *name, uint8 code, uint8 p8, uint8 p9);
    int ChangeWhiteList(uint8 code, const char *name, int count, const uint8 *sns);
    int ReadWhiteListFile(const char *path, const char *name, bool by_index);
    time_t StampTime();  // now, with m_tm set to its local time
    void StampCycle(time_t when);  // the cycle's time and its m_cycle_ fields
    // A command frame to the coordinator: address, code, length, zeros up
    // to the CRC (which RunV3Command adds).
    static void V3Frame(uint8 *frame, uint8 code, int len);
    void DrainPort();
    void DeleteRequest(const char *sn, bool *changed);
    void AddRequest(const char *sn, bool *changed);
    [[noreturn]] void EndAfterClearAll(FILE *f);
    void DumpQuery(int n);

    // ---- polling cycle and device reads (src/native) ----
    int PollDevices();  // the device loop of GetData; -1 on time's up
    int VisitV2(int index);
    int VisitHybrid(int index);  // clock, five blocks, battery, records
    int VisitV3(int index);
    int WaitCoordinator(int index);  // until idle or silent; -1 on time's up
    // How one register read of a device is exchanged (version 2).
    enum { RR_HYBRID_TIMEOUT = 1, RR_INDEXED = 2, RR_NO_OK_LOG = 4, RR_REREGISTER = 8,
           RR_NO_OK_TIME = 16 };
    struct RegisterRead {
        const char *name;  // operation name in the console and log lines
        int answer_len;
        int attempts;
        int stale_limit;   // seconds since m_ok_time; 0 for none
        int flags;         // RR_*
        const char *part;  // battery module half ("first half"): its own lines
        int module;        // 1..16 in those lines
    };
    // The frame (CRC added here) sent until an answer of how.answer_len
    // bytes comes; the answer, or null. With budget, the attempts come
    // from there (a count shared by two reads) and what is left goes back.
    const uint8 *ReadRegisters(int index, uint8 *frame, int len, const RegisterRead &how,
                               int *budget = nullptr);
    // A block write (function 0x10, frame CRC added here) until the device
    // acknowledges it: 1, or 0 after 3 attempts. rtc: the clock write's
    // re-registration after silence and its own log time.
    int WriteRegisters(int index, uint8 *frame, int len, const char *name, bool rtc,
                       const struct tm *log_time);
    // The read of one hybrid block of count registers from reg.
    const uint8 *ReadHybridBlock(int index, int reg, int count, const RegisterRead &how);
    // The staleness rule: false when the device had to be registered again
    // and that failed.
    bool Fresh(int index, int limit, bool v3);
    void ReportRead(int index, const RegisterRead &how, const char *outcome);
    // A version-3 read of count registers from reg through the coordinator;
    // the answer, or null. indexed: lines name index, address and serial.
    const uint8 *ReadRegistersV3(int index, const char *name, int reg, int count, int answer_len,
                                 bool indexed);
};

// The table's bus addresses for a first address: record i gets
// first + i (mod 256), 254 and 255 becoming 253, but a record whose address
// would be 0 (every unregistered device answers there) or repeat an earlier
// record's is left out and the later ones move up. The number of usable
// records; the rest get address 0.
int NumberTable(int first_addr, DeviceRecord *devices);

// The time's-up decision: a cycle that did not start at minute 0 has run
// into the next hour when the local hour or day of now is not its own, or
// now is at minute 0.
bool TimeIsUp(const struct tm &cycle, const struct tm &now);
