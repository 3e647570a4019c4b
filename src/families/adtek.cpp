// The ADtek CS1 family: Init, the poll of one sensor with its two register
// reads, its ENV record, its part of the slot files and of the lists.
#include "families/adtek.h"

#include "families/modbusline.h"
#include "seriallink/seriallink.h"
#include "services/places.h"

#include <cstring>

// Polls one Modbus temperature sensor per GetEnv call and turns its two answers into an ENV
// record, a device list entry and an MI list entry. GetEnv sets m_tm first, because the path, slot
// file and log helpers are all handed that time. The reads then fill m_env_temp and m_env_point,
// and their failures add up in m_fail_count, which decides whether the record carries a
// temperature and whether the sensor is listed as on line. One object serves many sensors, so
// UsePort must select the port before GetEnv, and each poll wipes the values of the last one.
enum { READ_ATTEMPTS = 3 };

// A printf format with a single %d, so it must be printed with exactly one int, the file size.
static const char TOO_SMALL[] = "==== file size = %d, too small, don't copy file to storage ====\n";

static void PrintADtekPaths(const StoragePaths &p)
{
    printf("m_xml_path    = %s\n", p.m_xml_path);
    printf("m_log_path    = %s\n", p.m_log_path);
    printf("m_errlog_path = %s\n", p.m_errlog_path);
    printf("m_env_path    = %s\n", p.m_env_path);
    printf("m_syslog_path = %s\n", p.m_syslog_path);
    printf("m_bms_path    = %s\n", p.m_bms_path);
}

// Its fallback tree has ENV folders: the family's copies may land there.
const OutputRow ADTEK_OUTPUT = {
    "ADtek_CS1",
    {MOUNTD_USB_ROOT, MOUNTD_USB_ROOT, true, PrintADtekPaths},
    {
        {SLOT_LOG, "ADtek_CS1 SaveLogXML()", TOO_SMALL, MOUNTD_USB_ROOT},
        {SLOT_ERRLOG, "ADtek_CS1 SaveErrorLogXML()", TOO_SMALL, MOUNTD_USB_ROOT},
        {SLOT_ENV, "ADtek_CS1 SaveEnvXML()", TOO_SMALL, MOUNTD_USB_ROOT},
    },
    true,
    "#### ADtek_CS1 SaveDeviceList Start ####",
    "==================== ADtek_CS1 Set MIList XML start ====================",
};

ADtek_CS1::ADtek_CS1()
{
    Addr = DEVID = 0;
    m_fd = 0;
    m_env_temp = m_env_point = 0;
    m_fail_count = 0;
    m_tz_pending = false;
    m_cycle_time = 0;
    memset(&m_now, 0, sizeof m_now);
    m_tm = nullptr;
    memset(&m_cfg, 0, sizeof m_cfg);
}

ADtek_CS1::~ADtek_CS1() {}

int ADtek_CS1::GetTimezone()
{
    return GetTimezoneDatabase(m_tz_pending);
}

void ADtek_CS1::GetLocalTime()
{
    m_tm = TakeLocalTime(m_now);
}

int ADtek_CS1::Init(int port, bool open, bool timezone, int fd)
{
    puts("#### ADtek CS1 Init Start ####");
    const int result = StartModbusLine(m_cfg, m_fd, m_tz_pending, port, open, timezone, fd);
    GetLocalTime();
    SetPath();
    puts("\n##### ADtek CS1 Init End #####");
    return result;
}

void ADtek_CS1::UsePort(int port, int fd)
{
    UseModbusLine(m_cfg, m_fd, port, fd);
}

// Also zeroes Addr and DEVID, so a poll has to assign them after this call. m_fail_count is not
// touched and is reset separately.
void ADtek_CS1::CleanParameter()
{
    m_out.m_env_buf.Clear();
    Addr = DEVID = 0;
    m_env_temp = m_env_point = 0;
}

void ADtek_CS1::GetEnv(int addr, int devid, long now, bool first, bool last)
{
    m_cycle_time = (time_t)now;
    m_tm = ClockLocal(&m_cycle_time, &m_now);
    SetPath();
    SetEnvXML();
    SetLogXML();
    SetErrorLogXML();
    CheckConfig(m_cfg);
    CleanParameter();
    Addr = addr;
    DEVID = devid;
    m_fail_count = 0;

    if (HostExists(m_out.m_env_file)) {
        printf("======== %s exist! ========\n", m_out.m_env_file);
        return;
    }
    OpenLog(m_out.m_paths.m_syslog_path, m_tm);
    // A port lost to an unplugged adapter is opened again here; while it
    // is gone its reads fail as those of a silent device do.
    KeepPort(m_fd, "ADtek GetEnv()", m_tm);
    m_fail_count += GetTemp() ? 0 : 1;
    m_fail_count += GetPoint() ? 0 : 1;

    WriteEnvXML();
    SaveEnvXML(first, last);
    SaveLogXML(first, last);
    SaveErrorLogXML(first, last);
    WriteMIListXML(first, last);
    SaveDeviceList(first, last);
    SyncAll();
}

const uint8 *ADtek_CS1::ReadHolding(const char *name, int reg)
{
    printf("#### %s start ####\n", name);
    uint8 frame[READ_FRAME_LEN];
    ReadFrame(frame, DEVID, 0x03, reg, 1);
    const int delay = m_cfg.m_delay_time_1;
    const Exchange x = {(uint8)DEVID, 0x03, GetADtekRespond, 7, delay, delay, 2, false};
    const uint8 *answer = ExchangeWithRetries(m_fd, frame, sizeof frame, x, READ_ATTEMPTS, "ADtek",
                                              name, m_tm);
    return answer != nullptr ? answer + 3 : nullptr;
}

// Returns 1 on success. On 0, m_env_temp keeps the zero that CleanParameter gave it.
int ADtek_CS1::GetTemp()
{
    const uint8 *data = ReadHolding("GetTemp", 0x0000);
    if (data == nullptr)
        return 0;
    DumpTemp(data);
    return 1;
}

int ADtek_CS1::GetPoint()
{
    const uint8 *data = ReadHolding("GetPoint", 0x0008);
    if (data == nullptr)
        return 0;
    DumpPoint(data);
    return 1;
}

void ADtek_CS1::DumpTemp(const uint8 *data)
{
    // High byte first: 01 0A gives 0x010A, which is 266. The value stays raw; the decimal places
    // arrive with the other read.
    m_env_temp = (data[0] << 8) | data[1];
    puts("##### Dump Temp #####");
    printf("m_env_temp = %04X\n", m_env_temp);
    puts("#####################");
}

void ADtek_CS1::DumpPoint(const uint8 *data)
{
    m_env_point = (data[0] << 8) | data[1];
    puts("##### Dump Point #####");
    printf("m_env_point = %04X\n", m_env_point);
    puts("#####################");
}

// ---- records and lists -------------------------------------------------------

int ADtek_CS1::SetPath()
{
    // The leading :: picks the free function; without it the member of the same name would hide it
    // and the call would not compile.
    return ::SetPath(m_out, ADTEK_OUTPUT, m_tm);
}

int ADtek_CS1::SetEnvXML()
{
    // Dereferences m_tm, so a time must have been set. GetEnv calls this before it tests
    // m_env_file.
    return SetSlotFile(m_out, ADTEK_OUTPUT, SLOT_ENV, *m_tm);
}

int ADtek_CS1::SetLogXML()
{
    return SetSlotFile(m_out, ADTEK_OUTPUT, SLOT_LOG, *m_tm);
}

int ADtek_CS1::SetErrorLogXML()
{
    return SetSlotFile(m_out, ADTEK_OUTPUT, SLOT_ERRLOG, *m_tm);
}

int ADtek_CS1::WriteEnvXML()
{
    SaveLog("ADtek_CS1 WriteEnvXML() : run", m_tm);
    puts("==================== Set Env XML start ====================");
    // The temperature only when both reads answered.
    if (!AppendEnvRecord(m_out.m_env_buf, DEVID, m_tm, m_fail_count == 0,
                         (unsigned)m_env_point, m_env_temp)) {
        puts("ENV buffer full, record of Temperature dropped");
        SaveLog("ADtek_CS1 WriteEnvXML() : buffer full, Temperature dropped", m_tm);
    }
    printf("m_env_buf = \n%s\n", m_out.m_env_buf.Text());
    puts("===================== Set Env XML end =====================");
    // Returns 1 even when the record was dropped; the poll goes on and saves what the buffer
    // holds.
    return 1;
}

int ADtek_CS1::SaveEnvXML(bool first, bool last)
{
    return SaveSlot(m_out, ADTEK_OUTPUT, SLOT_ENV, first, last, m_tm);
}

int ADtek_CS1::SaveLogXML(bool first, bool last)
{
    return SaveSlot(m_out, ADTEK_OUTPUT, SLOT_LOG, first, last, m_tm);
}

int ADtek_CS1::SaveErrorLogXML(bool first, bool last)
{
    return SaveSlot(m_out, ADTEK_OUTPUT, SLOT_ERRLOG, first, last, m_tm);
}

int ADtek_CS1::SaveDeviceList(bool first, bool last)
{
    FILE *fp = BeginDeviceList(ADTEK_OUTPUT, first, m_tm);
    if (fp == nullptr)
        return 0;
    // Off line only when neither read answered.
    int state = m_fail_count == 2 ? 0 : 1;
    WriteDeviceHead(fp, Addr, "Temperature", state, "ADtek-CS1-T");
    // Both branches fill the same two places: two Empty words when off line, otherwise the ENERGY
    // part of the record and one Empty.
    if (state == 0) {
        fputs("Empty Empty", fp);
    } else {
        if (!WriteRecordPart(fp, "ENERGY", m_out.m_env_buf.Text(), "<record dev_id=", false))
            puts("index_tmp = NULL!");
        fputs("Empty", fp);
    }
    fputc('\n', fp);
    return EndDeviceList(ADTEK_OUTPUT, fp, last, m_tm);
}

// Does not look at the read results, so a sensor that stayed silent is still listed. Returns 0
// when the list could not be begun.
int ADtek_CS1::WriteMIListXML(bool first, bool last)
{
    FILE *fp = BeginMIList(ADTEK_OUTPUT, first, m_tm);
    if (fp == nullptr)
        return 0;
    WriteMIListBlock(fp, MIListBlock{nullptr, nullptr, m_cfg.m_com_port, Addr, "ADtek",
                                     "ADtek-CS1-T", "0", DEVID});
    return EndMIList(m_out, ADTEK_OUTPUT, fp, last, m_tm);
}
