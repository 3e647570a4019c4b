// The CyberPower family: Init, the poll of one inverter, its three register
// reads and their decoding into power values, event words and error flags.
#include "families/cyberpower.h"

#include "families/modbusline.h"
#include "seriallink/seriallink.h"

#include <cstring>

// Polls one inverter per Get1PData call with three Modbus reads: serial number, power values and
// event words. Each read goes through ReadInputs and is decoded from raw register bytes into
// members, which CleanParameter has zeroed beforehand so that a failed read cannot show the
// previous inverter's data. The event words are expanded into named flags through CP_FLAGS, and
// they also decide, together with the report time, whether an error record is written. One object
// serves many inverters, so UsePort must select the port before each poll.
enum { READ_ATTEMPTS = 3 };

// Built from the same macro table as the fields of CyberPowerFlags, so each row has its field.
// CP_ERROR_FLAGS must match the number of rows: an extra row does not compile, while a missing one
// leaves a null member pointer that ParserErrorCode would write through.
const CyberPowerFlag CP_FLAGS[CP_ERROR_FLAGS] = {
#define CP_FLAG_ROW(word, bit, name) {word, bit, #name, &CyberPowerFlags::name},
    CP_ERROR_FLAG_TABLE(CP_FLAG_ROW)
#undef CP_FLAG_ROW
};

// The event words in register order.
static int CyberPowerEvents::*const EVENT_WORDS[CP_EVENT_WORDS] = {
    &CyberPowerEvents::I_Event_1_Vendor, &CyberPowerEvents::I_Event_2_Vendor,
    &CyberPowerEvents::I_Event_3_Vendor, &CyberPowerEvents::I_Event_4_Vendor,
    &CyberPowerEvents::I_Event_5_Vendor, &CyberPowerEvents::I_Event_6_Vendor,
    &CyberPowerEvents::I_Event_7_Vendor, &CyberPowerEvents::I_Event_8_Vendor,
};

// k counts from 1, as the flag table does; a k out of range yields 0, the same as a word with no
// event.
int EventWord(const CyberPowerEvents &events, int k)
{
    return k >= 1 && k <= CP_EVENT_WORDS ? events.*EVENT_WORDS[k - 1] : 0;
}

// reg is a register index within the answer, not a byte offset: 0x28 reads bytes 80 and 81. No
// length is checked, so the caller must have asked for enough registers.
static int Word(const uint8 *data, int reg)
{
    return (data[2 * reg] << 8) | data[2 * reg + 1];
}

uint32_t CpWord32(const uint8 *data, int reg)
{
    // The low word comes first: bytes 86 A0 00 01 give 0x000186A0, which is 100000. The cast
    // before the shift keeps a high word of 0x8000 or more from overflowing a signed int.
    return (uint32_t)Word(data, reg) | (uint32_t)Word(data, reg + 1) << 16;
}

// sn needs room for 17 bytes, 16 characters and the terminator, which CP_SN_SIZE covers. The data
// need not hold a zero byte, and AB<1 comes out as AB?1.
void CpSerialText(const uint8 *data, char *sn)
{
    int n = 0;
    for (; n < 16 && data[n] != 0; ++n) {
        uint8 c = data[n];
        bool plain = c >= 0x20 && c < 0x7F && strchr("<>&\"'", c) == nullptr;
        sn[n] = plain ? (char)c : '?';
    }
    sn[n] = '\0';
}

CyberPower::CyberPower()
{
    Addr = DEVID = 0;
    m_fd = 0;
    m_fail_count = 0;
    m_tz_pending = false;
    m_cycle_time = 0;
    memset(&m_now, 0, sizeof m_now);
    m_tm = nullptr;
    memset(SN, 0, sizeof SN);
    memset(&m_power, 0, sizeof m_power);
    memset(&m_events, 0, sizeof m_events);
    memset(&m_flags, 0, sizeof m_flags);
    memset(&m_cfg, 0, sizeof m_cfg);
}

CyberPower::~CyberPower() {}

int CyberPower::GetTimezone()
{
    return GetTimezoneDatabase(m_tz_pending);
}

void CyberPower::GetLocalTime()
{
    m_tm = TakeLocalTime(m_now);
}

int CyberPower::Init(int port, bool open, bool timezone, int fd)
{
    puts("#### CyberPower Init Start ####");
    const int result = StartModbusLine(m_cfg, m_fd, m_tz_pending, port, open, timezone, fd);
    GetLocalTime();
    SetPath();
    puts("\n##### CyberPower Init End #####");
    return result;
}

void CyberPower::UsePort(int port, int fd)
{
    UseModbusLine(m_cfg, m_fd, port, fd);
}

// Runs before the reads of each poll and also zeroes Addr and DEVID, so those must be assigned
// after it.
void CyberPower::CleanParameter()
{
    m_out.m_log_buf.Clear();
    m_out.m_errlog_buf.Clear();
    Addr = DEVID = 0;
    memset(SN, 0, sizeof SN);
    memset(&m_power, 0, sizeof m_power);
    memset(&m_events, 0, sizeof m_events);
    memset(&m_flags, 0, sizeof m_flags);
}

bool CyberPower::ErrorLogDue() const
{
    // Any non-zero event word is enough, even if its bits have no named flag. If the event read
    // failed the words are zero, and only the report time can make the record due.
    return ErrorCode() != 0 ||
           (m_tm != nullptr && IsReportTime(m_out.m_paths.m_sys_flags, m_tm->tm_hour, m_tm->tm_min));
}

// Returns a whole word, not a bit number, and the lowest numbered one wins: with word 2 at 0x0004
// and word 4 at 0x0002 the result is 4.
int CyberPower::ErrorCode() const
{
    for (int k = 1; k <= CP_EVENT_WORDS; ++k) {
        if (int word = EventWord(m_events, k))
            return word;
    }
    return 0;
}

void CyberPower::Get1PData(int addr, int devid, long now, bool first, bool last)
{
    m_cycle_time = (time_t)now;
    m_tm = ClockLocal(&m_cycle_time, &m_now);
    SetPath();
    SetLogXML();
    SetErrorLogXML();
    SetEnvXML();
    CheckConfig(m_cfg);
    CleanParameter();
    Addr = addr;
    DEVID = devid;
    m_fail_count = 0;

    if (HostExists(m_out.m_log_file)) {
        printf("======== %s exist! ========\n", m_out.m_log_file);
        return;
    }
    OpenLog(m_out.m_paths.m_syslog_path, m_tm);
    // A port lost to an unplugged adapter is opened again here; while it
    // is gone its reads fail as those of a silent device do.
    KeepPort(m_fd, "CyberPower Get1PData()", m_tm);
    // A failed read leaves its values at zero and does not stop the others.
    m_fail_count += GetSN() ? 0 : 1;
    m_fail_count += Get1PPowerInfo() ? 0 : 1;
    m_fail_count += GetErrorCode() ? 0 : 1;

    WriteLogXML();
    SaveLogXML(first, last);
    if (ErrorLogDue())
        WriteErrorLogXML();
    SaveErrorLogXML(first, last);
    SaveEnvXML(first, last);
    WriteMIListXML(first, last, 1);
    SaveDeviceList(first, last, 1);
    SyncAll();
}

const uint8 *CyberPower::ReadInputs(const char *name, int reg, int count)
{
    printf("#### %s start ####\n", name);
    uint8 frame[READ_FRAME_LEN];
    ReadFrame(frame, DEVID, 0x04, reg, count);
    // The delay is both the pause before collecting and the collector's
    // pause between its reads; an answer must carry every register asked for.
    const int delay = m_cfg.m_delay_time_1;
    const Exchange x = {(uint8)DEVID, 0x04, GetCyberPowerRespond, 2 * count + 5, delay, delay,
                        2 * count, false};
    const uint8 *answer = ExchangeWithRetries(m_fd, frame, sizeof frame, x, READ_ATTEMPTS,
                                              "CyberPower", name, m_tm);
    return answer != nullptr ? answer + 3 : nullptr;
}

int CyberPower::GetSN()
{
    // Eight registers give the 16 bytes that CpSerialText may look at.
    const uint8 *data = ReadInputs("GetSN", 0x1008, 8);
    if (data == nullptr)
        return 0;
    DumpSN(data);
    return 1;
}

int CyberPower::Get1PPowerInfo()
{
    // 52 registers are indexes 0 to 0x33, and AC_Freq sits in the last one; decoding a higher
    // index needs a larger count.
    const uint8 *data = ReadInputs("Get1PPowerInfo", 0x1038, 52);
    if (data == nullptr)
        return 0;
    Dump1PPowerInfo(data);
    return 1;
}

int CyberPower::GetErrorCode()
{
    const uint8 *data = ReadInputs("GetErrorCode", 0x10C6, 8);
    if (data == nullptr)
        return 0;
    DumpErrorCode(data);
    // Works on m_events, so it has to follow DumpErrorCode.
    ParserErrorCode();
    return 1;
}

void CyberPower::DumpSN(const uint8 *data)
{
    CpSerialText(data, SN);
    puts("#### Dump CyberPower SN ####");
    printf("SN = %s\n", SN);
    puts("############################");
}

// Indexes are relative to 0x1038, so 0x28 is register 0x1060. Members keep the raw integers and
// scaling happens only in the printout: an AC_Volt of 2305 prints as 230.5 V.
void CyberPower::Dump1PPowerInfo(const uint8 *data)
{
    CyberPowerInfo &p = m_power;
    p.Today_kWh = CpWord32(data, 0);
    p.System_Life_kWh = CpWord32(data, 4);
    p.Input1_Volt = Word(data, 0x28);
    p.Input1_Curr = Word(data, 0x29);
    p.Input1_Watt = Word(data, 0x2A);
    p.Input2_Volt = Word(data, 0x2B);
    p.Input2_Curr = Word(data, 0x2C);
    p.Input2_Watt = Word(data, 0x2D);
    p.AC_Volt = Word(data, 0x30);
    p.AC_Curr = Word(data, 0x31);
    p.AC_Watt = Word(data, 0x32);
    p.AC_Freq = Word(data, 0x33);

    puts("#### Dump CyberPower 1P PowerInfo ####");
    // A 32-bit Wh count is exact in double, not in float.
    printf("%-16s= %05.3f KWH\n", "Today kWh", p.Today_kWh / 1000.0);
    printf("%-16s= %05.3f KWH\n", "System Life kWh", p.System_Life_kWh / 1000.0);
    printf("%-16s= %03.1f V\n", "Input1 Volt", p.Input1_Volt / 10.0f);
    printf("%-16s= %04.2f A\n", "Input1 Curr", p.Input1_Curr / 100.0f);
    printf("%-16s= %d W\n", "Input1 Watt", p.Input1_Watt);
    printf("%-16s= %03.1f V\n", "Input2 Volt", p.Input2_Volt / 10.0f);
    printf("%-16s= %04.2f A\n", "Input2 Curr", p.Input2_Curr / 100.0f);
    printf("%-16s= %d W\n", "Input2 Watt", p.Input2_Watt);
    printf("%-16s= %03.1f V\n", "AC Volt", p.AC_Volt / 10.0f);
    printf("%-16s= %04.2f A\n", "AC Curr", p.AC_Curr / 100.0f);
    printf("%-16s= %d W\n", "AC Watt", p.AC_Watt);
    printf("%-16s= %04.2f Hz\n", "AC Freq", p.AC_Freq / 100.0f);
    puts("######################################");
}

void CyberPower::DumpErrorCode(const uint8 *data)
{
    // Must keep the order of EVENT_WORDS: this table stores the words and EventWord reads them
    // back by number.
    int CyberPowerEvents::*const words[CP_EVENT_WORDS] = {
        &CyberPowerEvents::I_Event_1_Vendor, &CyberPowerEvents::I_Event_2_Vendor,
        &CyberPowerEvents::I_Event_3_Vendor, &CyberPowerEvents::I_Event_4_Vendor,
        &CyberPowerEvents::I_Event_5_Vendor, &CyberPowerEvents::I_Event_6_Vendor,
        &CyberPowerEvents::I_Event_7_Vendor, &CyberPowerEvents::I_Event_8_Vendor,
    };
    puts("##### Dump CyberPower Error Code #####");
    for (int k = 0; k < CP_EVENT_WORDS; ++k) {
        m_events.*words[k] = Word(data, k);
        printf("I_Event_%d_Vendor = %04X\n", k + 1, m_events.*words[k]);
    }
}

void CyberPower::ParserErrorCode()
{
    puts("#### Parser CyberPower Error Code ####");
    for (const CyberPowerFlag &f : CP_FLAGS) {
        // With word 5 at 0x0400 only bit 10 is set, so F26_Insulation becomes 1. Clear bits are
        // stored too, so parsing again leaves no old flag standing.
        uint8 set = (uint8)((EventWord(m_events, f.word) >> f.bit) & 1);
        m_flags.*f.flag = set;
        if (set)
            printf("%s = %d\n", f.name, set);
    }
    puts("######################################");
}
