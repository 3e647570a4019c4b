// The native family object: construction, Init (port, coordinator
// generation, white list, first registration), the polling cycle with its
// device visits, the failure and time's-up rules.
#include "native/cz655.h"

#include "seriallink/seriallink.h"
#include "services/places.h"

#include <cstring>
#include <unistd.h>

enum { BMS_FIRST_REG = 0x238, BMS_LAST_REG = 0x5B7, BUSY_WAIT_S = 60 };

int NumberTable(int first_addr, DeviceRecord *devices)
{
    bool taken[256] = {};
    taken[0] = true;
    int base = (first_addr % 256 + 256) % 256;  // no overflow for any int
    int usable = 0;
    for (int i = 0; i < DEVICE_COUNT; ++i) {
        int addr = (base + i) % 256;
        if (addr >= 254)
            addr = 253;
        if (taken[addr])
            continue;
        taken[addr] = true;
        devices[usable++].m_Addr = (uint8)addr;
    }
    for (int i = usable; i < DEVICE_COUNT; ++i)
        devices[i].m_Addr = 0;
    return usable;
}

bool TimeIsUp(const struct tm &cycle, const struct tm &now)
{
    // Any later check sees it: no check need fall in minute 0 itself. Minute
    // 0 still counts where the hour repeats (summer time ending).
    return cycle.tm_min != 0 &&
           (now.tm_min == 0 || now.tm_hour != cycle.tm_hour || now.tm_mday != cycle.tm_mday ||
            now.tm_mon != cycle.tm_mon || now.tm_year != cycle.tm_year);
}

// The battery rows' CSV header: the same for every object, so formed once,
// in a plain static (a guarded one links 5 KB of guard runtime into the
// gateway's binary).
static const char *BmsHeader()
{
    static char text[BMS_HEADER_SIZE];
    if (text[0] != '\0')
        return text;
    size_t n = (size_t)snprintf(text, sizeof text, "time,from/end address");
    for (int reg = BMS_FIRST_REG; reg <= BMS_LAST_REG && n < sizeof text; ++reg)
        n += (size_t)snprintf(text + n, sizeof text - n, ",0x%03X", reg);
    if (n < sizeof text)
        snprintf(text + n, sizeof text - n, "\n");
    return text;
}

CZ655::CZ655()
{
    m_wl_count = m_wl_checksum = m_wl_maxid = 0;
    memset(arySNobj, 0, sizeof arySNobj);
    memset(m_query_buf, 0, sizeof m_query_buf);
    memset(m_bms_module, 0, sizeof m_bms_module);
    for (int i = 0; i < DEVICE_COUNT; ++i) {
        DeviceRecord &d = m_devices[i];
        memset(&d, 0, sizeof d);
        d.m_Addr = (uint8)(1 + i);
        d.m_Device = -2;
    }
    m_snCount = 0;
    m_usable = DEVICE_COUNT;
    m_wl_retry = false;
    m_first_addr = 1;
    m_fd = 0;
    m_first = m_last = true;
    m_cycle_stage = 0;
    m_loopflag = 0;
    m_offline = 0;
    m_tz_pending = false;
    m_cycle_sec = m_cycle_min = m_cycle_hour = m_cycle_day = m_cycle_mon = m_cycle_year = 0;
    memset(&m_now, 0, sizeof m_now);
    m_tm = nullptr;
    m_cycle_time = 0;
    m_plcver = 0;
    CleanParameter();
    memset(m_req_sn, 0, sizeof m_req_sn);
    m_req_addr = m_req_count = 0;
    memset(m_req_data, 0, sizeof m_req_data);
    memset(&m_cfg, 0, sizeof m_cfg);
    memset(m_bms_row, 0, sizeof m_bms_row);
    memset(m_bms_file, 0, sizeof m_bms_file);

    puts("create bms header");
    memcpy(m_bms_header, BmsHeader(), sizeof m_bms_header);
    puts("end");

    RemoveFile(DEVICE_LIST);
}

CZ655::~CZ655() {}

int CZ655::GetTimezone()
{
    return GetTimezoneTable(m_tz_pending);
}

void CZ655::GetLocalTime()
{
    StampTime();
    PrintLocalTime(m_tm);
}

int CZ655::SetPath()
{
    return ::SetPath(m_out, NATIVE_OUTPUT, m_tm);
}

bool CZ655::TimesUp()
{
    StampTime();
    return TimeIsUp(CycleTime(), *m_tm);
}

void CZ655::StampCycle(time_t when)
{
    m_cycle_time = when;
    ClockLocal(&m_cycle_time, &m_now);
    m_tm = &m_now;
    m_cycle_sec = m_tm->tm_sec;
    m_cycle_min = m_tm->tm_min;
    m_cycle_hour = m_tm->tm_hour;
    m_cycle_day = m_tm->tm_mday;
    m_cycle_mon = m_tm->tm_mon;
    m_cycle_year = m_tm->tm_year;
}

void CZ655::CountRead(int index, bool ok)
{
    DeviceRecord &d = m_devices[index];
    if (ok) {
        d.m_Err = 0;
        return;
    }
    if (m_loopflag == 0)
        ++d.m_Err;
    ++m_loopflag;
}

void CZ655::CleanParameter()
{
    memset(m_bms_module, 0, sizeof m_bms_module);
    memset(m_bms_row, 0, sizeof m_bms_row);
    memset(m_bms_file, 0, sizeof m_bms_file);
    memset(&m_mi_id, 0, sizeof m_mi_id);
    memset(&m_mi_power, 0, sizeof m_mi_power);
    memset(&m_hy_id, 0, sizeof m_hy_id);
    memset(&m_hy_rtc, 0, sizeof m_hy_rtc);
    memset(&m_hy_rs, 0, sizeof m_hy_rs);
    memset(&m_hy_rrs, 0, sizeof m_hy_rrs);
    memset(&m_hy_rt, 0, sizeof m_hy_rt);
    memset(&m_hy_bms, 0, sizeof m_hy_bms);
    memset(&m_hy_flags, 0, sizeof m_hy_flags);
    m_bms_read = 0;
    m_offline = 0;
}

int CZ655::Init(int first_addr, int port, bool open, bool timezone, int fd)
{
    puts("#### Z655 Init Start ####");
    // A later Init belongs to the cycle that runs it: its time's-up rule
    // counts from now, not from the hour of the cycle before.
    if (m_cycle_time != 0)
        StampCycle(StampTime());
    m_first_addr = first_addr;
    // The table is built afresh from the white list and the plant: a second
    // Init must not stack the same devices on top of the first one's.
    m_snCount = 0;
    m_usable = NumberTable(first_addr, m_devices);
    if (m_usable < DEVICE_COUNT)
        printf("First address %d leaves %d usable device addresses\n", first_addr, m_usable);
    for (DeviceRecord &d : m_devices) {
        d.m_Sn[0] = '\0';
        d.m_Device = -2;
        d.m_Err = d.m_Online = d.m_FWVer = d.m_ok_time = 0;
    }

    m_cfg.m_com_port = port;
    GetMAC();
    GetDLConfig(m_cfg, true);
    if (timezone) {
        GetTimezone();
        ClockSleep(1);
    }

    GetLocalTime();
    SetPath();
    OpenLog(m_out.m_paths.m_syslog_path, m_tm);

    int result = 0;
    if (open) {
        m_fd = OpenComPort(port, m_cfg.m_baud, m_cfg.m_data_bits, m_cfg.m_parity, m_cfg.m_stop_bits);
        if (m_fd < 0) {
            result = -1;
            SaveLog("DataLogger Init() : MyModbusDrvInit() fail", m_tm);
        } else {
            result = m_fd;
            SaveLogf(m_tm, "DataLogger Init() : MyModbusDrvInit() get fd %d", m_fd);
        }
    } else {
        m_fd = fd;
    }

    m_wl_count = m_wl_checksum = 0;
    m_plcver = GetWhiteListCount() < 0 ? 2 : 3;
    printf("m_plcver = %d\n", m_plcver);

    if (m_plcver == 3) {
        if (GetWhiteListSN()) {
            WhiteListV3Init();
            LoadWhiteListV3();
            WriteMIListXML();
        }
    } else {
        if (LoadWhiteList())
            WhiteListRegister();
        int n = StartRegisterProcess();
        if (n > 0) {
            printf("StartRegisterProcess success find %d new invert\n", n);
            SaveLogf(m_tm, "DataLogger Start() : StartRegisterProcess() return %d", n);
            SaveWhiteList();
        }
    }

    CloseLog();
    printf("################ m_snCount = %d #################\n", m_snCount);
    for (int i = 0; i < m_snCount && i < DEVICE_COUNT; ++i) {
        const DeviceRecord &d = m_devices[i];
        printf("i = %d, addr = %d, dev = %d, sn = %s\n", i, d.m_Addr, d.m_Device, d.m_Sn);
    }
    puts("################################################");
    puts("\n##### Z655 Init End #####");
    return result;
}

// Waits until the coordinator is idle, or gives no answer (then supposed
// busy, and we go on anyway). 0, or -1 when time is up.
int CZ655::WaitCoordinator(int index)
{
    for (;;) {
        int status = GetPLCStatus(index);
        if (status == 0) {
            puts("sleep 1 sec.");
            ClockSleep(1);
            return 0;
        }
        puts("sleep 60 sec.");
        for (int s = 0; s < BUSY_WAIT_S; ++s) {
            ClockSleep(1);
            if (TimesUp())
                return -1;
        }
        if (status != 1)
            return 0;
    }
}

int CZ655::VisitV3(int index)
{
    DeviceRecord &d = m_devices[index];
    if (TimesUp())
        return -1;
    CleanParameter();
    if (WaitCoordinator(index) < 0)
        return -1;
    if (TimesUp())
        return -1;
    bool identify = d.m_FWVer == 0;
    CountRead(index, (identify ? GetMiIDInfoV3(index) : GetMiPowerInfoV3(index)) == 1);
    if (TimesUp())
        return -1;
    // Recorded without power data by the LOG writer.
    if (identify && m_loopflag == 0)
        m_loopflag = 10;
    WriteLogXML(index);
    if (MiErrorLogDue())
        WriteErrorLogXML(index);
    return 0;
}

int CZ655::VisitHybrid(int index)
{
    CleanParameter();
    if (ClockWriteDue())
        SetHybridRTCData(index);
    if (TimesUp())
        return -1;
    int (CZ655::*const reads[])(int) = {&CZ655::GetHybridIDData, &CZ655::GetHybridRTCData,
                                        &CZ655::GetHybridRSInfo, &CZ655::GetHybridRRSInfo,
                                        &CZ655::GetHybridRTInfo};
    for (int (CZ655::*read)(int) : reads) {
        CountRead(index, (this->*read)(index) == 1);
        if (TimesUp())
            return -1;
    }
    SetBMSPath(index);
    if (GetHybridBMSInfo(index) == 1) {
        if (TimesUp())
            return -1;
        m_devices[index].m_Err = 0;
        SetHybridBMSModule(index);
        SaveBMS();
    } else {
        CountRead(index, false);
    }
    if (TimesUp())
        return -1;
    WriteLogXML(index);
    if (HybridErrorLogDue())
        WriteErrorLogXML(index);
    return 0;
}

int CZ655::VisitV2(int index)
{
    DeviceRecord &d = m_devices[index];
    if (TimesUp())
        return -1;

    if (d.m_Device == -1) {
        // A newly registered device: learn what it is; no record this cycle.
        if (GetDevice(index)) {
            if (d.m_Device <= MI_DEVICE_LIMIT)
                GetMiIDInfo(index);
        } else {
            ++d.m_Err;
        }
        return TimesUp() ? -1 : 0;
    }

    if (d.m_Device > MI_DEVICE_LIMIT)
        return VisitHybrid(index);

    // A micro-inverter, or a record whose code is still unknown: its
    // identification block gives it its real code.
    CleanParameter();
    if (d.m_FWVer == 0 && GetMiIDInfo(index) == 1 && d.m_Device > MI_DEVICE_LIMIT) {
        // A hybrid inverter now: its blocks were not read, so a record would
        // carry zeros never measured. Read as one from the next cycle.
        SaveLogf(m_tm, "DataLogger GetData() : addr %d is a hybrid inverter, read next cycle",
                 d.m_Addr);
        return TimesUp() ? -1 : 0;
    }
    if (TimesUp())
        return -1;
    CountRead(index, GetMiPowerInfo(index) == 1);
    if (TimesUp())
        return -1;
    WriteLogXML(index);
    if (MiErrorLogDue())
        WriteErrorLogXML(index);
    return 0;
}

int CZ655::PollDevices()
{
    if (m_plcver != 2 && m_plcver != 3)
        return 0;
    for (int i = 0; i < m_snCount && i < DEVICE_COUNT; ++i) {
        if (TimesUp())
            return -1;
        if (m_cycle_stage != 0 && HostIsFile(m_out.m_log_file)) {
            printf("======== %s exist! ========\n", m_out.m_log_file);
            break;
        }
        // A vanished adapter: the devices are not to blame, nor counted.
        if (PortLost(m_fd, "DataLogger GetData()", m_tm))
            break;
        DeviceRecord &d = m_devices[i];
        // Freed by a delete request: no device, nothing to record.
        if (d.m_Sn[0] == '\0')
            continue;
        printf("#### i = %d ####\n", i);
        // The count is this visit's alone, whatever cut the one before
        // short (time's up returns before the reset below).
        m_loopflag = 0;
        if (d.m_Err > 2) {
            // Offline: no bus time until it is registered again.
            printf("Addr %d SN %s Error 3 times, call %s() later\n", d.m_Addr, d.m_Sn,
                   m_plcver == 3 ? "ReRegisterV3" : "ReRegister");
            d.m_Online = 0;
        } else if ((m_plcver == 3 ? VisitV3(i) : VisitV2(i)) < 0) {
            return -1;
        }
        printf("Debug : index %d, m_Err = %d, m_loopflag = %d\n", i, m_devices[i].m_Err,
               m_loopflag);
        m_loopflag = 0;
    }
    return 0;
}

int CZ655::GetData(long now, bool first, bool last)
{
    m_first = first;
    m_last = last;
    StampCycle((time_t)now);

    SetPath();
    SetLogXML();
    SetErrorLogXML();
    SetEnvXML();
    GetDLConfig(m_cfg, true);
    OpenLog(m_out.m_paths.m_syslog_path, m_tm);

    // A port lost to an unplugged adapter is opened again first; while it
    // is gone the slot goes without this family's records, and the request
    // files wait where they are, unclaimed, for a cycle that has the port.
    bool port = KeepPort(m_fd, "DataLogger GetData()", m_tm) == 1;
    if (m_cycle_stage != 0 && port) {
        RunTODOList();
        RunWhiteListChanged();
    } else if (m_cycle_stage != 0 && RequestFilesWaiting()) {
        puts("#### port lost, request files wait ####");
        SaveLog("DataLogger GetData() : port lost, request files wait", m_tm);
    }
    // Also on a first cycle: one cut short by time's up left its records
    // here, and a slot file holds only records of its own slot.
    m_out.m_log_buf.Clear();
    m_out.m_errlog_buf.Clear();

    if (port && PollDevices() < 0)
        return -1;

    // A slot is filled once: an existing slot file was saved before (whole:
    // it is only ever renamed into place). Anything else there, a folder,
    // is no saved slot, and the copy's failure is reported.
    if (!HostIsFile(m_out.m_log_file)) {
        SaveLogXML(first, last);
        SaveErrorLogXML(first, last);
        SaveEnvXML(first, last);
    }

    if (m_cycle_stage < 2)
        ++m_cycle_stage;

    // The MIList is framed even without devices: a first or last family
    // that left it out would leave the staging file untruncated or open.
    SaveLog("DataLogger GetData() : run WriteMIListXML()", m_tm);
    WriteMIListXML();
    if (m_snCount > 0)
        SaveWhiteList();
    SaveDeviceList(first, last);
    SyncAll();
    return 0;
}
