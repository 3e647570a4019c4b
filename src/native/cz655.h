// The native device family: the maker's micro-inverters and hybrid
// inverters behind one power-line coordinator. One CZ655 object, created by
// the supervisor on first use, owns the device table, the white list, the
// family's configuration, storage paths and record buffers.
#pragma once

#include "output/output.h"
#include "services/services.h"

#include <ctime>
#include <sys/stat.h>
#include <sys/types.h>

enum {
    DEVICE_COUNT = 253,     // records of the device table
    WHITELIST_SIZE = 256,   // serials of arySNobj
    SN_BYTES = 8,
    SN_TEXT = 17,           // 16 hexadecimal characters and a NUL
    QUERY_BUF_SIZE = 4096,
    // Room for the records of one device of any kind (a hybrid LOG record
    // runs to about 2.6 kB, its ERRLOG record to about 2.2 kB), so a full
    // table of 253 devices never loses a record; the tail holds the
    // closing tag and its padding.
    DEVICE_RECORD_ROOM = 4096,
    RECORD_BUF_SIZE = DEVICE_COUNT * DEVICE_RECORD_ROOM + 64,
    BMS_MODULE_SIZE = 112,
    BMS_ROW_SIZE = 16384,
    BMS_HEADER_SIZE = 8192,
    BMS_MODULES = 16,
    BMS_MODULE_REGS = 56,   // registers of one battery module, read in two halves
    MI_DEVICE_LIMIT = 9,    // a device code above this is a hybrid inverter
    HYBRID_READS = 6,       // reads of one hybrid visit (five blocks and the BMS summary)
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

// Micro-inverter identification block (10 registers from 0x0001).
struct MiIDInfo {
    int Customer;
    int Model;
    int SN_Hi;
    int SN_Lo;
    int Years;
    int Month;
    int Data;
    int Device;
    int FW_VER;
};

// Micro-inverter power block (33 registers from 0x0200; five not stored).
struct MiPowerInfo {
    int Temperature;
    int Date;
    int Hour;
    int Minute;
    int Ch1_EacH;
    int Ch1_EacL;
    int Ch2_EacH;
    int Ch2_EacL;
    int Total_EacH;
    int Total_EacL;
    int Ch1_Pac;
    int Ch2_Pac;
    int Ch1_Vpv;
    int Ch1_Ipv;
    int Ch1_Ppv;
    int Vac;
    int Total_Iac;
    int Total_Pac;
    int Fac;
    int Error_Code1;
    int Error_Code2;
    int Pre1_Code1;
    int Pre1_Code2;
    int Pre2_Code1;
    int Pre2_Code2;
    int Ch2_Vpv;
    int Ch2_Ipv;
    int Ch2_Ppv;
};

// ---- hybrid inverter blocks (fields named after their dump labels) -------------

// Identification and option flags (14 registers from 0x0001).
struct HybridIDData {
    int Grid_Voltage;
    int HW_Ver;   // high byte of register 0x0002
    int Model;    // low byte of register 0x0002
    int SN_Hi;
    int SN_Lo;
    int Year;
    int Month;
    int Date;
    int Inverter_Ver;  // the device code register
    int DD_Ver;
    int EEPROM_Ver;
    int Display_Ver;
    int Flags1;
    int Flags2;
};

// The inverter's clock (6 registers from 0x0040).
struct HybridRTCData {
    int Second;
    int Minute;
    int Hour;
    int Date;
    int Month;
    int Year;
};

// Operating mode and battery settings (15 registers from 0x0090).
struct HybridRSInfo {
    int Mode;
    int StarHour;
    int StarMin;
    int EndHour;
    int EndMin;
    int Multi_Module_Setting;
    int Battery_Type;
    int Battery_Current;
    int Battery_Shutdown_Voltage;
    int Battery_Floating_Voltage;
    int Battery_Reserve_Percentage;
    int Peak_Shaving_Power;
    int Start_Frequency;
    int End_Frequency;
    int Feed_in_Power;
};

// Charge/discharge and reactive-power settings (7 registers from 0x00A0).
struct HybridRRSInfo {
    int Charge;
    int Charge_Power;
    int Discharge_Power;
    int Ramp_Rate_Percentage;
    int Degree_Lead_Lag;
    int Volt_VAr_QV;
    int AC_Coupling_Power;
};

// Real-time values: 48 registers from 0x00B0, then 2 from 0x00F0.
struct HybridRTInfo {
    int Inv_Temp;
    int PV1_Temp;
    int PV2_Temp;
    int DD_Temp;
    int PV1_Voltage;
    int PV1_Current;
    int PV1_Power;
    int PV2_Voltage;
    int PV2_Current;
    int PV2_Power;
    int Load_Voltage;
    int Load_Current;
    int Load_Power;  // signed
    int Grid_Voltage;
    int Grid_Current;
    int Grid_Power;  // signed
    int Battery_Voltage;
    int Battery_Current;
    int Bus_Voltage;
    int Bus_Current;
    int PV_Total_Power;
    int PV_Today_EnergyH;
    int PV_Today_EnergyL;
    int PV_Total_EnergyH;
    int PV_Total_EnergyL;
    int Bat_Total_EnergyH;
    int Bat_Total_EnergyL;
    int Load_Total_EnergyH;
    int Load_Total_EnergyL;
    int GridFeed_TotalH;
    int GridFeed_TotalL;
    int GridCharge_TotalH;
    int GridCharge_TotalL;
    int External_Power;
    int Sys_State;
    int PV_Inv_Error_COD1_Record;
    int PV_Inv_Error_COD2_Record;
    int DD_Error_COD_Record;
    int PV_Inv_Error_COD1;
    int PV_Inv_Error_COD2;
    int DD_Error_COD;
    int Hybrid_IconL;
    int Hybrid_IconH;
    int Error_Code;
    int Battery_SOC;
    int Invert_Frequency;
    int Grid_Frequency;
    int PBat;  // signed
    int PV_Inv_Error_COD3_Record;  // second read
    int DD_Error_COD2_Record;
};

// The battery management system's summary (12 registers from 0x0200).
struct HybridBMSInfo {
    int Voltage;
    int Current;
    int SOC;
    int MaxTemperature;
    int Cycle_Count;
    int Status;
    int Error;
    int Module_Number;
    int BMS_Info;
    int BMS_Max_Cell;
    int BMS_Min_Cell;
    int BMS_BaudRate;
};

// ---- decoded flags of the hybrid bit words (one record per word) ---------------

struct HybridFlags1 {
    int External_Sensor;  // bits 0 and 1
};

struct HybridFlags2 {
    int Rule21, PV_Parallel, PV_Off_Grid, Heco1, Heco2, AC_Coupling, Fre_Control,
        Arc_Detection, PREPA, Self_Supply, Charge_only_from_PV, Dominion;
};

struct HybridPVInvErrCOD1 {
    int Fac_HL, CanBus_Fault, Islanding, Vac_H, Vac_L, Fac_H, Fac_L, Fac_LL, Vac_OCP, Vac_HL,
        Vac_LL, OPP, Iac_H, Ipv_H, ADCINT_OVF, Vbus_H;
};

struct HybridPVInvErrCOD2 {
    int Arc, Vac_Relay_Fault, Ipv1_Short, Ipv2_Short, Vac_Short, CT_Fault, PV_Over_Power,
        NO_GRID, PV_Input_High, INV_Overload, RCMU_30, RCMU_60, RCMU_150, RCMU_300,
        RCMU_Test_Fault, Vac_LM;
};

struct HybridPVInvErrCOD3 {
    int External_PV_OPP;
};

struct HybridDDErrCOD {
    int Vbat_H, Vbat_L, Vbus_H, Vbus_L, Ibus_H, Ibat_H, Charger_T, Code, Vbat_Drop, INV_Fault,
        GND_Fault, No_bat, BMS_Comute_Fault, BMS_Over_Current, Restart, Bat_Setting_Fault;
};

struct HybridDDErrCOD2 {
    int EEProm_Fault, Communi_Fault, OT_Fault, Fan_Fault, Low_Battery;
};

struct HybridIcon {
    int PV, MPPT, Battery, Inverter, Grid, Load, OverLoad, Error, Warning, PC, Bat_Charge,
        Bat_Discharge, Feeding_Grid, PFC_Mode, Grid_Charge, Grid_Discharge;
    int INV_Flag;  // bits 16-18
    int Generator_Mode, Master_Slave, Setting_OK;
    int Bat_Type;  // bits 22-24
    int Multi_INV; // bits 25-26
    int Load_Charge, Load_Discharge;
    int Lead_Lag;  // bits 29-30
};

// Everything the parsers keep, cleared with the blocks before each device.
struct HybridFlags {
    HybridFlags1 flags1;
    HybridFlags2 flags2;
    HybridPVInvErrCOD1 cod1;
    HybridPVInvErrCOD2 cod2;
    HybridPVInvErrCOD3 cod3;
    HybridDDErrCOD dd;
    HybridDDErrCOD2 dd2;
    HybridIcon icon;
};

// ---- generation-2 coordinator commands (free functions) ---------------------

int MySyncOffLineQuery(int fd, uint8 addr, uint8 slots, uint8 *buf, int len);
int MyOffLineQuery(int fd, uint8 addr, uint8 *buf, int len);
void RemoveRegisterQuery(int fd, uint8 addr);
void SendAllocatedAddress(int fd, const uint8 *sn, uint8 addr);
int MyAssignAddress(int fd, const uint8 *sn, uint8 addr);

// Register i of a block's data bytes (high byte first).
inline int RegisterWord(const uint8 *data, int i)
{
    return (data[2 * i] << 8) | data[2 * i + 1];
}

// The device code rule: "MI" up to 9, "Hybrid" above.
inline const char *DeviceKind(int device)
{
    return device <= MI_DEVICE_LIMIT ? "MI" : "Hybrid";
}

inline bool ValidDeviceIndex(int index)
{
    return index >= 0 && index < DEVICE_COUNT;
}

// An energy carried as a high and a low word: 100 kWh and 0.01 kWh counts.
inline double EnergyKWh(int high, int low)
{
    return high * 100.0 + low / 100.0;
}

// Serial text <-> bytes. Reading stops at the first pair that is not two
// hexadecimal digits; the bytes not read stay 0. Returns the bytes read.
int SerialBytes(const char *text, uint8 *sn, int count);
void SerialText(const uint8 *sn, char *text);  // 16 characters and a NUL

// ---- operator request files: their line readers ----
enum { REQ_LINE_SIZE = 128, REQ_WORDS = 16, REQ_SN_SIZE = 20, REQ_TYPE_SIZE = 16 };
// Exit status after a clear-all request: the service manager starts us again.
enum { CLEAR_ALL_EXIT = 3 };
enum RequestLine { REQ_END, REQ_TEXT, REQ_TOO_LONG };
// One line without its line feed, at most size - 1 characters (the rest
// of a longer one is passed over: REQ_TOO_LONG). REQ_END at the end of the
// file and at a line that starts with NUL.
RequestLine ReadRequestLine(FILE *f, char *line, int size);
bool BlankLine(const char *line);
// "serial block count data" of "/tmp/TODOList"; null, or why the line
// cannot be carried out.
struct TodoRequest {
    char sn[REQ_SN_SIZE];
    int addr;
    int count;
    char data[REQ_LINE_SIZE];
};
const char *ParseTodoLine(const char *line, TodoRequest &req);
// Data word k (characters 4k to 4k + 3, hexadecimal): 0..0xFFFF, -1 when
// the text ends before it, -2 when it is not hexadecimal.
int TodoWord(const char *data, int k);
// A line of "/tmp/WL_Changed": its type word and, for a type that contains
// "ADD" or "DEL", the serial word from the fifth character on.
struct ChangeRequest {
    char type[REQ_TYPE_SIZE];
    char sn[REQ_SN_SIZE];
    bool has_sn;
};
const char *ParseChangeLine(const char *line, ChangeRequest &req);
// 16 upper-case hexadecimal characters, the form of records and files.
bool SerialTextValid(const char *sn);
// Anyone may write into /tmp: only a plain file of root's or of self's,
// that no one else can write into and that has no other name, is an
// order. Null when the file st describes (from lstat or fstat) is one,
// else why not (e.g. "belongs to uid 65534 (nobody)", in why or static).
const char *RequestFileRefusal(const struct stat &st, uid_t self, char *why, size_t size);
// A request file, or one claimed and not yet carried out, is there.
bool RequestFilesWaiting();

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
