// Device identification and micro-inverter data: the register exchange
// that every native read follows, the device code, and the MI
// identification and power blocks.
#include "native/cz655.h"

#include "native/generation2.h"
#include "seriallink/seriallink.h"

#include <cstring>

// Register data starts behind three header bytes in a V2 answer and behind nine in a V3 answer,
// and two CRC bytes follow it. The same ten registers therefore take 3 + 20 + 2 = 25 bytes in one
// and 9 + 20 + 2 = 31 in the other. STALE_S is in seconds, twenty minutes.
enum { V2_DATA = 3, V3_DATA = 9, V3_ALT_CODE = 0x36, STALE_S = 1200 };


// Reports one attempt on the console and in the log, in one of three forms: by part for reads that
// name one, with address and serial for indexed reads, and by name alone for the rest.
void CZ655::ReportRead(int index, const RegisterRead &how, const char *outcome)
{
    const DeviceRecord &d = m_devices[index];
    if (how.part != nullptr) {
        printf("#### %s %s %s ####\n", how.name, how.part, outcome);
        // The read of a part logs only its failures; its successes appear on the console alone.
        if (strcmp(outcome, "OK") != 0)
            SaveLogf(m_tm, "DataLogger %s() : addr %d, module %d, %s %s", how.name, d.m_Addr,
                     how.module, how.part, outcome);
        return;
    }
    if (how.flags & RR_INDEXED) {
        printf("#### %s(%d) %s : Address = %d, SN = %s ####\n", how.name, index, outcome, d.m_Addr,
               d.m_Sn);
        SaveLogf(m_tm, "DataLogger %s(%d) %s : Address = %d, SN = %s", how.name, index, outcome,
                 d.m_Addr, d.m_Sn);
        return;
    }
    printf("#### %s %s ####\n", how.name, outcome);
    // RR_NO_OK_LOG silences the success line of this plain form only. A failure is logged whatever
    // the flags say.
    if (strcmp(outcome, "OK") != 0 || !(how.flags & RR_NO_OK_LOG))
        SaveLogf(m_tm, "DataLogger %s() : %s", how.name, outcome);
}

bool CZ655::Fresh(int index, int limit, bool v3)
{
    if (limit <= 0)
        return true;
    long age = (long)ClockNow() - (long)m_devices[index].m_ok_time;
    if (age < limit)
        return true;
    printf("Last m_ok_time more then %d sec.\n", limit);
    return (v3 ? ReRegisterV3(index) : ReRegister(index)) == 1;
}

const uint8 *CZ655::ReadRegisters(int index, uint8 *frame, int len, const RegisterRead &how,
                                  int *budget)
{
    // A stale device is registered again first; if that fails, nothing is sent.
    if (!Fresh(index, how.stale_limit, false))
        return nullptr;
    MakeReadDataCRC(frame, len);
    const uint8 addr = frame[0], fcode = frame[1];
    const int timeout = (how.flags & RR_HYBRID_TIMEOUT) ? m_cfg.m_delay_time_2
                                                         : m_cfg.m_delay_time_1;
    // The lines, the time of the last answer, the re-registration after
    // silence and the shared budget of ReadRegisters' tries.
    class ReadSteps final : public ExchangeSteps {
    public:
        ReadSteps(CZ655 &dl, int index, const RegisterRead &how, int *budget)
            : m_dl(dl), m_index(index), m_how(how), m_budget(budget)
        {
        }
        void Sent(int) override { m_dl.StampTime(); }
        bool Told(int, ExchangeOutcome outcome) override
        {
            m_dl.ReportRead(m_index, m_how, OutcomeText(outcome));
            if (outcome == EXCHANGE_OK) {
                if (!(m_how.flags & RR_NO_OK_TIME))
                    m_dl.m_devices[m_index].m_ok_time = (int)ClockNow();
                return true;
            }
            if (outcome == EXCHANGE_NO_RESPONSE && (m_how.flags & RR_REREGISTER)) {
                SaveLogf(m_dl.m_tm, "DataLogger %s() : run reregister()", m_how.name);
                m_dl.ReRegister(m_index);
            }
            // A failed try is spent; a good one leaves the budget as it was.
            if (m_budget != nullptr)
                --*m_budget;
            return true;
        }

    private:
        CZ655 &m_dl;
        int m_index;
        const RegisterRead &m_how;
        int *m_budget;
    };
    // A frame with fewer registers than asked for is no answer.
    Exchange x = {addr, fcode, GetRespond, how.answer_len, timeout, 0, how.answer_len - 5, false};
    ReadSteps steps(*this, index, how, budget);
    uint8 *answer = nullptr;
    int left = budget != nullptr ? *budget : how.attempts;
    if (ExchangeAttempts(m_fd, frame, len, x, Attempts{left, 0, 0}, &steps, &answer) != EXCHANGE_OK)
        return nullptr;
    return answer;
}

const uint8 *CZ655::ReadRegistersV3(int index, const char *name, int reg, int count,
                                    int answer_len, bool indexed)
{
    if (!Fresh(index, STALE_S, true))
        return nullptr;
    DeviceRecord &d = m_devices[index];
    // Coordinator, code, length, the last five serial bytes, start register,
    // register count, CRC.
    uint8 frame[14];
    V3Frame(frame, 0x33, sizeof frame);
    if (strnlen(d.m_Sn, SN_TEXT) > 6)
        SerialBytes(d.m_Sn + 6, frame + 3, 5);
    frame[8] = (uint8)(reg >> 8);
    frame[9] = (uint8)(reg & 0xFF);
    frame[10] = (uint8)(count >> 8);
    frame[11] = (uint8)(count & 0xFF);

    V3Exchange x;
    x.answer_len = answer_len;
    x.min_frame = answer_len;
    x.attempts = 2;
    x.timeout_us = m_cfg.m_delay_time_1;
    x.write_timing = false;
    x.retry_code = V3_ALT_CODE;  // the answer is still awaited as 0x33
    x.timed = false;
    if (indexed) {
        static const char *const OUTCOMES[2] = {"CRC Error", "No Response"};
        char *lines[2] = {x.crc, x.none}, *logs[2] = {x.crc_log, x.none_log};
        for (int k = 0; k < 2; ++k) {
            snprintf(lines[k], sizeof x.crc, "#### %s(%d) %s : Address = %d, SN = %s ####\n", name,
                     index, OUTCOMES[k], d.m_Addr, d.m_Sn);
            snprintf(logs[k], sizeof x.crc_log, "DataLogger %s(%d) %s : Address = %d, SN = %s",
                     name, index, OUTCOMES[k], d.m_Addr, d.m_Sn);
        }
        MakeReadDataCRC(frame, sizeof frame);
        char line[64 + 6 * sizeof frame];
        int n = snprintf(line, sizeof line, "%s(%d) send : ", name, index);
        for (size_t i = 0; i < sizeof frame && n > 0 && n < (int)sizeof line; ++i)
            n += snprintf(line + n, sizeof line - (size_t)n, i ? ", 0x%02X" : "0x%02X", frame[i]);
        SaveLog(line, m_tm);
    } else {
        V3Lines(x, name);
    }

    uint8 *answer = nullptr;
    if (RunV3Command(frame, sizeof frame, x, &answer) != 1 || answer == nullptr)
        return nullptr;
    if (indexed) {
        printf("#### %s(%d) OK : Address = %d, SN = %s ####\n", name, index, d.m_Addr, d.m_Sn);
        SaveLogf(m_tm, "DataLogger %s(%d) OK : Address = %d, SN = %s", name, index, d.m_Addr,
                 d.m_Sn);
    } else {
        printf("#### %s OK ####\n", name);
        SaveLogf(m_tm, "DataLogger %s() : OK", name);
    }
    d.m_ok_time = (int)ClockNow();
    d.m_Online = 1;
    return answer;
}

int CZ655::GetDevice(int index)
{
    static const RegisterRead READ = {"GetDevice", 7, 3, STALE_S, RR_NO_OK_LOG, nullptr, 0};
    if (!ValidDeviceIndex(index))
        return 0;
    DeviceRecord &d = m_devices[index];
    puts("#### GetDevice start ####");
    uint8 frame[READ_FRAME_LEN];
    ReadFrame(frame, d.m_Addr, 0x03, 0x0008, 1);
    const uint8 *answer = ReadRegisters(index, frame, sizeof frame, READ);
    if (answer == nullptr)
        return 0;
    d.m_Device = RegisterWord(answer + V2_DATA, 0);
    printf("#### Address %d, Device 0x%04X ==> %s ####\n", d.m_Addr, d.m_Device,
           DeviceKind(d.m_Device));
    SaveLogf(m_tm, "DataLogger GetDevice() : Address %d, Device 0x%04X ==> %s", d.m_Addr,
             d.m_Device, DeviceKind(d.m_Device));
    return 1;
}

int CZ655::GetMiIDInfo(int index)
{
    // The identification and power reads wait with the hybrid time-out.
    static const RegisterRead READ = {"GetMiIDInfo", 25, 3, STALE_S,
                                      RR_HYBRID_TIMEOUT | RR_REREGISTER, nullptr, 0};
    if (!ValidDeviceIndex(index))
        return 0;
    puts("#### GetMiIDInfo start ####");
    uint8 frame[READ_FRAME_LEN];
    ReadFrame(frame, m_devices[index].m_Addr, 0x03, 0x0001, 10);
    const uint8 *answer = ReadRegisters(index, frame, sizeof frame, READ);
    if (answer == nullptr)
        return 0;
    DumpMiIDInfo(index, answer + V2_DATA);
    return 1;
}

// Asks for the same registers as GetMiIDInfo, so both share one decoder; only the offset of the
// data in the answer differs.
int CZ655::GetMiIDInfoV3(int index)
{
    if (!ValidDeviceIndex(index))
        return 0;
    puts("#### GetMiIDInfoV3 start ####");
    const uint8 *answer = ReadRegistersV3(index, "GetMiIDInfoV3", 0x0001, 10, 31, false);
    if (answer == nullptr)
        return 0;
    DumpMiIDInfo(index, answer + V3_DATA);
    return 1;
}

int CZ655::GetMiPowerInfo(int index)
{
    static const RegisterRead READ = {"GetMiPowerInfo", 71, 3, STALE_S,
                                      RR_HYBRID_TIMEOUT | RR_REREGISTER | RR_INDEXED, nullptr,
                                      0};
    if (!ValidDeviceIndex(index))
        return 0;
    puts("#### GetMiPowerInfo start ####");
    uint8 frame[READ_FRAME_LEN];
    ReadFrame(frame, m_devices[index].m_Addr, 0x03, 0x0200, 33);
    const uint8 *answer = ReadRegisters(index, frame, sizeof frame, READ);
    if (answer == nullptr)
        return 0;
    DumpMiPowerInfo(answer + V2_DATA);
    return 1;
}

int CZ655::GetMiPowerInfoV3(int index)
{
    // Nine header bytes, 66 data bytes and two CRC bytes.
    enum { ANSWER = 77 };
    if (!ValidDeviceIndex(index))
        return 0;
    puts("#### GetMiPowerInfoV3 start ####");
    const uint8 *answer = ReadRegistersV3(index, "GetMiPowerInfoV3", 0x0200, 33, ANSWER, true);
    if (answer == nullptr)
        return 0;
    // The heading takes 11 characters and each of the 77 bytes six, 473 in all, so the whole
    // answer fits with its terminator.
    char line[16 + 6 * ANSWER];
    int n = snprintf(line, sizeof line, "Get Data : ");
    for (int i = 0; i < ANSWER && n > 0 && n < (int)sizeof line; ++i)
        n += snprintf(line + n, sizeof line - (size_t)n, "0x%02X, ", answer[i]);
    SaveLog(line, m_tm);
    DumpMiPowerInfo(answer + V3_DATA);
    return 1;
}

// The maker's micro-inverter models by model code.
static const char *const MI_MODELS[] = {"MI-250", "MI-300", "MI-500", "MI-600", "MI-1000",
                                        "MI-1200"};

// Decodes the identification block of either protocol; data must point at the first register,
// behind the header. Word n is register 0x0001 + n, so word 7 is the device code that GetDevice
// reads as 0x0008.
void CZ655::DumpMiIDInfo(int index, const uint8 *data)
{
    if (!ValidDeviceIndex(index) || data == nullptr)
        return;
    MiIDInfo &id = m_mi_id;
    id.Customer = RegisterWord(data, 0);
    id.Model = RegisterWord(data, 1);
    id.SN_Hi = RegisterWord(data, 2);
    id.SN_Lo = RegisterWord(data, 3);
    id.Years = RegisterWord(data, 4);
    id.Month = RegisterWord(data, 5);
    id.Data = RegisterWord(data, 6);
    id.Device = RegisterWord(data, 7);
    id.FW_VER = RegisterWord(data, 9);  // register 0x0009 is not kept
    // The two values needed later go into the device entry as well, because m_mi_id is shared and
    // the next device's block overwrites it. The LOG record takes its Ver_MI from m_FWVer.
    m_devices[index].m_Device = id.Device;
    m_devices[index].m_FWVer = id.FW_VER;

    const int models = (int)(sizeof MI_MODELS / sizeof MI_MODELS[0]);
    puts("#### Dump MI ID Info ####");
    printf("Customer = %d\n", id.Customer);
    // The table ends at code 5; a higher code prints its number without a name instead of reading
    // past the end.
    printf("Model    = %d ==> MI-OnGrid %s\n", id.Model, id.Model < models ? MI_MODELS[id.Model] : "");
    printf("SN Hi    = 0x%04X\n", id.SN_Hi);
    printf("SN Lo    = 0x%04X\n", id.SN_Lo);
    printf("Years    = %d\n", id.Years);
    printf("Month    = %02d\n", id.Month);
    printf("Data     = %02d\n", id.Data);
    printf("Device   = 0x%04X ==> %s\n", id.Device, DeviceKind(id.Device));
    printf("FW VER   = 0x%04X ==> %04d\n", id.FW_VER, id.FW_VER);
    puts("##########################");
}

namespace {

// One stored word of the power block: its label, field, register offset,
// the counts per printed unit (0: printed as the raw number) and the format.
struct PowerField {
    const char *label;
    int MiPowerInfo::*field;
    // Counted from register 0x0200, where the power block starts; 0x20 is the last of the 33
    // registers read.
    int word;
    int divisor;
    // Must suit the divisor: a nonzero one passes a double and needs %f, a 0 passes an int and
    // needs %d or %X. A mismatch is undefined behaviour.
    const char *format;
    const char *energy;  // on a low word: the energy line that follows it
};

// The order is part of the decoding: a row with an energy label takes the row just before it as
// its high word, so such a pair must stay together. Offsets 0x06, 0x09, 0x0C, 0x12 and 0x16 have
// no row and are not stored.
const PowerField POWER_FIELDS[] = {
    {"Temperature", &MiPowerInfo::Temperature, 0x00, 10, "%03.1f", nullptr},
    {"Date", &MiPowerInfo::Date, 0x01, 0, "%d", nullptr},
    {"Hour", &MiPowerInfo::Hour, 0x02, 0, "%d", nullptr},
    {"Minute", &MiPowerInfo::Minute, 0x03, 0, "%d", nullptr},
    {"Ch1_EacH", &MiPowerInfo::Ch1_EacH, 0x04, 0, "%d", nullptr},
    {"Ch1_EacL", &MiPowerInfo::Ch1_EacL, 0x05, 0, "%d", "Ch1_Eac"},
    {"Ch2_EacH", &MiPowerInfo::Ch2_EacH, 0x07, 0, "%d", nullptr},
    {"Ch2_EacL", &MiPowerInfo::Ch2_EacL, 0x08, 0, "%d", "Ch2_Eac"},
    {"Total_EacH", &MiPowerInfo::Total_EacH, 0x0A, 0, "%d", nullptr},
    {"Total_EacL", &MiPowerInfo::Total_EacL, 0x0B, 0, "%d", "Total_Eac"},
    {"Ch1_Pac", &MiPowerInfo::Ch1_Pac, 0x0D, 10, "%03.1f W", nullptr},
    {"Ch2_Pac", &MiPowerInfo::Ch2_Pac, 0x0E, 10, "%03.1f W", nullptr},
    {"Ch1_Vpv", &MiPowerInfo::Ch1_Vpv, 0x0F, 10, "%03.1f V", nullptr},
    {"Ch1_Ipv", &MiPowerInfo::Ch1_Ipv, 0x10, 100, "%04.2f A", nullptr},
    {"Ch1_Ppv", &MiPowerInfo::Ch1_Ppv, 0x11, 10, "%03.1f W", nullptr},
    {"Vac", &MiPowerInfo::Vac, 0x13, 10, "%03.1f V", nullptr},
    {"Total_Iac", &MiPowerInfo::Total_Iac, 0x14, 1000, "%05.3f A", nullptr},
    {"Total_Pac", &MiPowerInfo::Total_Pac, 0x15, 10, "%03.1f W", nullptr},
    {"Fac", &MiPowerInfo::Fac, 0x17, 100, "%04.2f Hz", nullptr},
    {"Error_Code1", &MiPowerInfo::Error_Code1, 0x18, 0, "0x%04X", nullptr},
    {"Error_Code2", &MiPowerInfo::Error_Code2, 0x19, 0, "0x%04X", nullptr},
    {"Pre1_Code1", &MiPowerInfo::Pre1_Code1, 0x1A, 0, "0x%04X", nullptr},
    {"Pre1_Code2", &MiPowerInfo::Pre1_Code2, 0x1B, 0, "0x%04X", nullptr},
    {"Pre2_Code1", &MiPowerInfo::Pre2_Code1, 0x1C, 0, "0x%04X", nullptr},
    {"Pre2_Code2", &MiPowerInfo::Pre2_Code2, 0x1D, 0, "0x%04X", nullptr},
    {"Ch2_Vpv", &MiPowerInfo::Ch2_Vpv, 0x1E, 10, "%03.1f V", nullptr},
    {"Ch2_Ipv", &MiPowerInfo::Ch2_Ipv, 0x1F, 100, "%04.2f A", nullptr},
    {"Ch2_Ppv", &MiPowerInfo::Ch2_Ppv, 0x20, 10, "%03.1f W", nullptr},
};

}  // namespace

void CZ655::DumpMiPowerInfo(const uint8 *data)
{
    if (data == nullptr)
        return;
    MiPowerInfo &p = m_mi_power;
    // The whole block is stored before anything is printed, so the table drives both steps and a
    // new row needs no other code.
    for (const PowerField &f : POWER_FIELDS)
        p.*f.field = RegisterWord(data, f.word);

    puts("#### Dump MI Power Info ####");
    int high = 0;
    for (const PowerField &f : POWER_FIELDS) {
        int raw = p.*f.field;
        char value[32];
        if (f.divisor != 0)
            snprintf(value, sizeof value, f.format, raw / (double)f.divisor);
        else
            snprintf(value, sizeof value, f.format, raw);
        printf("%-11s = %s\n", f.label, value);
        // After the low word of Ch1, high still holds Ch1_EacH from the previous row, and the two
        // make the energy line.
        if (f.energy != nullptr)
            printf("%-11s = %04.2f kWh\n", f.energy, EnergyKWh(high, raw));
        // Set on every row, not just the high words, which works because each low word directly
        // follows its own high word.
        high = raw;
    }
    puts("############################");
}
