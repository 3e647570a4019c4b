// Hybrid inverter register blocks: the five reads (the real-time one in
// two parts), the four block writes with their block checksum, and the
// table-driven decoding and console dump of every block.
#include "native/cz655.h"

#include "native/generation2.h"
#include "seriallink/seriallink.h"

#include <cstring>
#include <unistd.h>

// Moves the hybrid's register blocks between the serial line and the m_hy_* members. A Get method
// reads a block with ReadRegisters and hands the register data to the matching Dump method, which
// decodes it into the member and prints it through one field table. A Set method packs the member
// into registers, BlockFrame adds the block checksum, and WriteRegisters sends the frame and waits
// for the acknowledgement. Each m_hy_* member is held once per CZ655 object, not per device, so a
// Get for another index overwrites it and a later Set sends whatever it then holds.
enum {
    // An answer opens with the address, the function code and a byte count; the register data
    // begins after those three bytes.
    V2_DATA = 3,
    ATTEMPTS = 3,
    STALE_HYBRID_S = 240,
    // Address, function code, start register and register count take six bytes, and the CRC two.
    ACK_LEN = 8,
    WRITE_PAUSE_S = 1,
};

// ---- decoding tables -----------------------------------------------------------

namespace {

// Names of a code's values; other: the text for a code outside the table
// (null: no name).
struct CodeNames {
    const char *const *names;
    int count;
    // Returned for negative codes as well as for those at or past count.
    const char *other;
};

const char *const GRID_VOLTAGES[] = {"240V", "230V", "220V", "208V", "full range"};
// Generic names by rating; code 0 and codes above 7 are "Other".
const char *const HYBRID_MODELS[] = {"Other",     "Hybrid-3K", "Hybrid-3.6K", "Hybrid-4.6K",
                                     "Hybrid-5K", "Hybrid-6K", "Hybrid-8K",   "Hybrid-10K"};
// The position in the table is the register value, so entries may be added at the end but not
// reordered.
const char *const MODES[] = {"Back up",
                             "Residential",
                             "Back up without feed in",
                             "Residential without feed in",
                             "TOU without battery feed in",
                             "TOU with battery feed in",
                             "String inverter",
                             "Remote control"};
const char *const MULTI_MODULE[] = {"Single", "Parallel", "Three phase"};
const char *const BATTERY_TYPES[] = {"None (Default)", "Lead-Acid", "Gloden Crown", "Morvek",
                                     "Panasonic"};
const char *const CHARGE[] = {"Charge", "Discharge"};
const char *const LEAD_LAG[] = {"0 : Disable", "1 : Lead", "2 : Lag"};
const char *const Q_V[] = {"Specified Power Factor(SPF)", "Most aggressive", "Average",
                           "Least aggressive"};

// The count comes from sizeof, so table has to be a real array; with a pointer the division would
// give a wrong count.
#define NAMES(table, other) {table, (int)(sizeof table / sizeof table[0]), other}
const CodeNames GRID_VOLTAGE_NAMES = NAMES(GRID_VOLTAGES, nullptr);
const CodeNames MODEL_NAMES = NAMES(HYBRID_MODELS, "Other");
const CodeNames MODE_NAMES = NAMES(MODES, nullptr);
const CodeNames MULTI_MODULE_NAMES = NAMES(MULTI_MODULE, nullptr);
const CodeNames BATTERY_TYPE_NAMES = NAMES(BATTERY_TYPES, nullptr);
const CodeNames CHARGE_NAMES = NAMES(CHARGE, nullptr);
const CodeNames LEAD_LAG_NAMES = NAMES(LEAD_LAG, nullptr);
const CodeNames Q_V_NAMES = NAMES(Q_V, "Other");
#undef NAMES

// May return null, when the code is outside the table and the table has no text for that case;
// callers have to check before printing.
const char *CodeName(const CodeNames &c, int code)
{
    return code >= 0 && code < c.count ? c.names[code] : c.other;
}

// The first three flags act when a register is decoded and change the stored value. The others act
// only when it is printed, so the member keeps the raw register count.
enum {
    F_SIGNED = 1,     // a signed 16-bit register
    F_HIGH_BYTE = 2,  // the register's high byte
    F_LOW_BYTE = 4,   // its low byte
    F_DIV = 8,        // printed as raw / scale
    F_MUL = 16,       // printed as raw * scale
    // For example, raw 195 splits into 195 / 100 = 1 and 195 % 100 = 95, and prints "195 ==> 1 :
    // Lead, 95".
    F_DEGREE = 32,    // A * 100 + B: A named, B the degree
    F_KIND = 64,      // a device code: "MI" or "Hybrid"
};

// One field of a block: label, member, register offset, how it is taken
// and printed, the value names, and (on the low word of an energy) the
// energy line printed after it.
template <class B>
struct Field {
    const char *label;
    // A pointer to member, which lets one table both fill the block and print it.
    int B::*field;
    // Counted from the first register of the block, not an absolute register number: word 44 of
    // the block read at 0x00B0 is register 0x00DC.
    int word;
    int how;
    // Looked at only with F_DIV or F_MUL; the other rows leave it 0.
    int scale;
    // Has to fit how: F_DIV passes a double and needs an f conversion, while the other rows pass
    // an int.
    const char *format;
    const CodeNames *names;
    const char *energy;
};

// Fills the members named in the table and leaves the rest of the block alone. There is no length
// check here, so data must hold every register offset the table names. Values are stored unscaled,
// which is what lets the Set methods send them back as they were read.
template <class B, size_t N>
void Decode(B &block, const Field<B> (&fields)[N], const uint8 *data)
{
    for (const Field<B> &f : fields) {
        int v = RegisterWord(data, f.word);
        // Two rows can share one register: 0x0305 in word 1 of the ID block gives HW_Ver 3 through
        // F_HIGH_BYTE and Model 5, "Hybrid-6K", through F_LOW_BYTE.
        if (f.how & F_HIGH_BYTE)
            v >>= 8;
        if (f.how & F_LOW_BYTE)
            v &= 0xFF;
        // Two's complement by hand: 0xFF38 is 65336, and less 65536 it becomes -200. Without this
        // a negative power would print as a large positive one.
        if ((f.how & F_SIGNED) && v >= 0x8000)
            v -= 0x10000;
        block.*f.field = v;
    }
}

// Prints the fields in table order. Each value is built as formatted text first, then any name is
// appended behind " ==> ". line is itself a printf format and must take exactly two strings, the
// label and the value.
template <class B, size_t N>
void Dump(const B &block, const Field<B> (&fields)[N], const char *line)
{
    // The raw value of the row before. An energy is printed from this and the current row, so in a
    // table the high word has to stand directly before its low word.
    int high = 0;
    for (const Field<B> &f : fields) {
        int raw = block.*f.field;
        char value[96];
        int n;
        if (f.how & F_DIV)
            n = snprintf(value, sizeof value, f.format, raw / (double)f.scale);
        else if (f.how & F_MUL)
            n = snprintf(value, sizeof value, f.format, raw * f.scale);
        else
            n = snprintf(value, sizeof value, f.format, raw);
        // snprintf returns the length it wanted, which can exceed the buffer. Taking the real
        // length instead keeps value + n inside the buffer and the remaining size from wrapping
        // round.
        if (n < 0 || n >= (int)sizeof value)
            n = (int)strlen(value);
        // names is dereferenced without a check here, so an F_DEGREE row must supply a table. A
        // lead/lag code outside it prints as empty text.
        if (f.how & F_DEGREE) {
            const char *a = CodeName(*f.names, raw / 100);
            snprintf(value + n, sizeof value - (size_t)n, " ==> %s, %02d", a != nullptr ? a : "",
                     raw % 100);
        } else if (f.how & F_KIND) {
            snprintf(value + n, sizeof value - (size_t)n, " ==> %s", DeviceKind(raw));
        } else if (f.names != nullptr) {
            // A code without a name prints as the bare number, with no arrow after it.
            const char *name = CodeName(*f.names, raw);
            if (name != nullptr)
                snprintf(value + n, sizeof value - (size_t)n, " ==> %s", name);
        }
        printf(line, f.label, value);
        if (f.energy != nullptr) {
            char kwh[32];
            snprintf(kwh, sizeof kwh, "%04.2f kWHr", EnergyKWh(high, raw));
            printf(line, f.energy, kwh);
        }
        // Updated on every row, not just on high words, so inserting a row between the two halves
        // of an energy would break its sum.
        high = raw;
    }
}

const char BLOCK_LINE[] = "%-26s = %s\n";

typedef Field<HybridIDData> IDF;
// Word 1 appears twice because the hardware version and the model share a register;
// SetHybridIDData joins them again when writing.
const IDF ID_FIELDS[] = {
    {"Grid_Voltage", &HybridIDData::Grid_Voltage, 0, 0, 0, "%d", &GRID_VOLTAGE_NAMES, nullptr},
    {"HW_Ver", &HybridIDData::HW_Ver, 1, F_HIGH_BYTE, 0, "0x%02X", nullptr, nullptr},
    {"Model", &HybridIDData::Model, 1, F_LOW_BYTE, 0, "%d", &MODEL_NAMES, nullptr},
    {"SN_Hi", &HybridIDData::SN_Hi, 2, 0, 0, "0x%04X", nullptr, nullptr},
    {"SN_Lo", &HybridIDData::SN_Lo, 3, 0, 0, "0x%04X", nullptr, nullptr},
    {"Year", &HybridIDData::Year, 4, 0, 0, "%d", nullptr, nullptr},
    {"Month", &HybridIDData::Month, 5, 0, 0, "%02d", nullptr, nullptr},
    {"Date", &HybridIDData::Date, 6, 0, 0, "%02d", nullptr, nullptr},
    {"Inverter_Ver", &HybridIDData::Inverter_Ver, 7, F_KIND, 0, "0x%04X", nullptr, nullptr},
    {"DD_Ver", &HybridIDData::DD_Ver, 8, 0, 0, "%d", nullptr, nullptr},
    {"EEPROM_Ver", &HybridIDData::EEPROM_Ver, 9, 0, 0, "%d", nullptr, nullptr},
    {"Display_Ver", &HybridIDData::Display_Ver, 10, 0, 0, "%d", nullptr, nullptr},
    // register 0x000C is not kept
    {"Flags1", &HybridIDData::Flags1, 12, 0, 0, "0x%02X", nullptr, nullptr},
    {"Flags2", &HybridIDData::Flags2, 13, 0, 0, "0x%02X", nullptr, nullptr},
};

typedef Field<HybridRTCData> RTCF;
const RTCF RTC_FIELDS[] = {
    {"Second", &HybridRTCData::Second, 0, 0, 0, "%d", nullptr, nullptr},
    {"Minute", &HybridRTCData::Minute, 1, 0, 0, "%d", nullptr, nullptr},
    {"Hour", &HybridRTCData::Hour, 2, 0, 0, "%d", nullptr, nullptr},
    {"Date", &HybridRTCData::Date, 3, 0, 0, "%d", nullptr, nullptr},
    {"Month", &HybridRTCData::Month, 4, 0, 0, "%d", nullptr, nullptr},
    {"Year", &HybridRTCData::Year, 5, 0, 0, "%d", nullptr, nullptr},
};

typedef Field<HybridRSInfo> RSF;
// Voltages are held in tenths and powers in hundreds of watts: a raw 480 prints as 48.0 V and a
// raw 45 as 4500 W. SetHybridRSInfo sends these raw counts, so a new value must be stored in the
// same units.
const RSF RS_FIELDS[] = {
    {"Mode", &HybridRSInfo::Mode, 0, 0, 0, "%d", &MODE_NAMES, nullptr},
    {"StarHour", &HybridRSInfo::StarHour, 1, 0, 0, "%d", nullptr, nullptr},
    {"StarMin", &HybridRSInfo::StarMin, 2, 0, 0, "%d", nullptr, nullptr},
    {"EndHour", &HybridRSInfo::EndHour, 3, 0, 0, "%d", nullptr, nullptr},
    {"EndMin", &HybridRSInfo::EndMin, 4, 0, 0, "%d", nullptr, nullptr},
    {"Multi Module Setting", &HybridRSInfo::Multi_Module_Setting, 5, 0, 0, "%d",
     &MULTI_MODULE_NAMES, nullptr},
    {"Battery Type", &HybridRSInfo::Battery_Type, 6, 0, 0, "%d", &BATTERY_TYPE_NAMES, nullptr},
    {"Battery Current", &HybridRSInfo::Battery_Current, 7, 0, 0, "%d A", nullptr, nullptr},
    {"Battery Shutdown Voltage", &HybridRSInfo::Battery_Shutdown_Voltage, 8, F_DIV, 10,
     "%03.1f V", nullptr, nullptr},
    {"Battery Floating Voltage", &HybridRSInfo::Battery_Floating_Voltage, 9, F_DIV, 10,
     "%03.1f V", nullptr, nullptr},
    {"Battery Reserve Percentage", &HybridRSInfo::Battery_Reserve_Percentage, 10, 0, 0, "%d%%",
     nullptr, nullptr},
    {"Peak Shaving Power", &HybridRSInfo::Peak_Shaving_Power, 11, F_MUL, 100, "%d W", nullptr,
     nullptr},
    // The frequencies print their raw count.
    {"Start Frequency", &HybridRSInfo::Start_Frequency, 12, F_DIV, 1, "%03.1f Hz", nullptr,
     nullptr},
    {"End Frequency", &HybridRSInfo::End_Frequency, 13, F_DIV, 1, "%03.1f Hz", nullptr, nullptr},
    {"Feed-in Power", &HybridRSInfo::Feed_in_Power, 14, F_MUL, 100, "%d W", nullptr, nullptr},
};

typedef Field<HybridRRSInfo> RRSF;
// Charge_Power and Discharge_Power are multiplied out when printed, while AC_Coupling_Power prints
// its raw count with the unit in the text.
const RRSF RRS_FIELDS[] = {
    {"Charge", &HybridRRSInfo::Charge, 0, 0, 0, "%d", &CHARGE_NAMES, nullptr},
    {"Charge Power", &HybridRRSInfo::Charge_Power, 1, F_MUL, 100, "%d W", nullptr, nullptr},
    {"Discharge Power", &HybridRRSInfo::Discharge_Power, 2, F_MUL, 100, "%d W", nullptr,
     nullptr},
    {"Ramp Rate Percentage", &HybridRRSInfo::Ramp_Rate_Percentage, 3, 0, 0, "%d %%", nullptr,
     nullptr},
    {"Degree Lead/Lag", &HybridRRSInfo::Degree_Lead_Lag, 4, F_DEGREE, 0, "%d", &LEAD_LAG_NAMES,
     nullptr},
    {"Volt/VAr Q(V)", &HybridRRSInfo::Volt_VAr_QV, 5, 0, 0, "%d", &Q_V_NAMES, nullptr},
    {"AC Coupling Power", &HybridRRSInfo::AC_Coupling_Power, 6, 0, 0, "%d *100W", nullptr,
     nullptr},
};

typedef Field<HybridRTInfo> RTF;
typedef HybridRTInfo RT;
// Covers words 0 to 47, the whole of the first real-time read. The rows that name an energy line
// depend on their order, high word first, as Dump pairs neighbouring rows.
const RTF RT_FIELDS[] = {
    {"Inv_Temp", &RT::Inv_Temp, 0, F_DIV, 10, "%03.1f C", nullptr, nullptr},
    {"PV1_Temp", &RT::PV1_Temp, 1, F_DIV, 10, "%03.1f C", nullptr, nullptr},
    {"PV2_Temp", &RT::PV2_Temp, 2, F_DIV, 10, "%03.1f C", nullptr, nullptr},
    {"DD_Temp", &RT::DD_Temp, 3, F_DIV, 10, "%03.1f C", nullptr, nullptr},
    {"PV1_Voltage", &RT::PV1_Voltage, 4, 0, 0, "%d V", nullptr, nullptr},
    {"PV1_Current", &RT::PV1_Current, 5, F_DIV, 100, "%04.2f A", nullptr, nullptr},
    {"PV1_Power", &RT::PV1_Power, 6, 0, 0, "%d W", nullptr, nullptr},
    {"PV2_Voltage", &RT::PV2_Voltage, 7, 0, 0, "%d V", nullptr, nullptr},
    {"PV2_Current", &RT::PV2_Current, 8, F_DIV, 100, "%04.2f A", nullptr, nullptr},
    {"PV2_Power", &RT::PV2_Power, 9, 0, 0, "%d W", nullptr, nullptr},
    {"Load Voltage", &RT::Load_Voltage, 10, 0, 0, "%d V", nullptr, nullptr},
    {"Load Current", &RT::Load_Current, 11, F_DIV, 100, "%04.2f A", nullptr, nullptr},
    {"Load Power", &RT::Load_Power, 12, F_SIGNED, 0, "%d W", nullptr, nullptr},
    {"Grid Voltage", &RT::Grid_Voltage, 13, 0, 0, "%d V", nullptr, nullptr},
    {"Grid Current", &RT::Grid_Current, 14, F_DIV, 100, "%04.2f A", nullptr, nullptr},
    {"Grid Power", &RT::Grid_Power, 15, F_SIGNED, 0, "%d W", nullptr, nullptr},
    {"Battery Voltage", &RT::Battery_Voltage, 16, F_DIV, 10, "%03.1f V", nullptr, nullptr},
    {"Battery Current", &RT::Battery_Current, 17, F_DIV, 10, "%03.1f A", nullptr, nullptr},
    {"Bus Voltage", &RT::Bus_Voltage, 18, F_DIV, 10, "%03.1f V", nullptr, nullptr},
    {"Bus Current", &RT::Bus_Current, 19, F_DIV, 10, "%03.1f A", nullptr, nullptr},
    {"PV Total Power", &RT::PV_Total_Power, 20, 0, 0, "%d W", nullptr, nullptr},
    {"PV Today EnergyH", &RT::PV_Today_EnergyH, 21, 0, 0, "%d", nullptr, nullptr},
    {"PV Today EnergyL", &RT::PV_Today_EnergyL, 22, 0, 0, "%d", nullptr, "PV Today Energy"},
    {"PV Total EnergyH", &RT::PV_Total_EnergyH, 23, 0, 0, "%d", nullptr, nullptr},
    {"PV Total EnergyL", &RT::PV_Total_EnergyL, 24, 0, 0, "%d", nullptr, "PV Total Energy"},
    {"Bat Total EnergyH", &RT::Bat_Total_EnergyH, 25, 0, 0, "%d", nullptr, nullptr},
    {"Bat Total EnergyL", &RT::Bat_Total_EnergyL, 26, 0, 0, "%d", nullptr, "Bat Total Energy"},
    {"Load Total EnergyH", &RT::Load_Total_EnergyH, 27, 0, 0, "%d", nullptr, nullptr},
    {"Load Total EnergyL", &RT::Load_Total_EnergyL, 28, 0, 0, "%d", nullptr,
     "Load Total Energy"},
    {"GridFeed_TotalH", &RT::GridFeed_TotalH, 29, 0, 0, "%d", nullptr, nullptr},
    {"GridFeed_TotalL", &RT::GridFeed_TotalL, 30, 0, 0, "%d", nullptr, "GridFeed_Total"},
    {"GridCharge_TotalH", &RT::GridCharge_TotalH, 31, 0, 0, "%d", nullptr, nullptr},
    {"GridCharge_TotalL", &RT::GridCharge_TotalL, 32, 0, 0, "%d", nullptr, "GridCharge_Total"},
    {"External_Power", &RT::External_Power, 33, F_MUL, 100, "%d W", nullptr, nullptr},
    {"Sys_State", &RT::Sys_State, 34, 0, 0, "%x", nullptr, nullptr},
    {"PV_Inv_Error_COD1_Record", &RT::PV_Inv_Error_COD1_Record, 35, 0, 0, "0x%04X", nullptr,
     nullptr},
    {"PV_Inv_Error_COD2_Record", &RT::PV_Inv_Error_COD2_Record, 36, 0, 0, "0x%04X", nullptr,
     nullptr},
    {"DD_Error_COD_Record", &RT::DD_Error_COD_Record, 37, 0, 0, "0x%04X", nullptr, nullptr},
    {"PV_Inv_Error_COD1", &RT::PV_Inv_Error_COD1, 38, 0, 0, "0x%04X", nullptr, nullptr},
    {"PV_Inv_Error_COD2", &RT::PV_Inv_Error_COD2, 39, 0, 0, "0x%04X", nullptr, nullptr},
    {"DD_Error_COD", &RT::DD_Error_COD, 40, 0, 0, "0x%04X", nullptr, nullptr},
    {"Hybrid_IconL", &RT::Hybrid_IconL, 41, 0, 0, "0x%04X", nullptr, nullptr},
    {"Hybrid_IconH", &RT::Hybrid_IconH, 42, 0, 0, "0x%04X", nullptr, nullptr},
    {"Error_Code", &RT::Error_Code, 43, 0, 0, "0x%04X", nullptr, nullptr},
    {"Battery_SOC", &RT::Battery_SOC, 44, 0, 0, "%d %%", nullptr, nullptr},
    {"Invert Frequency", &RT::Invert_Frequency, 45, F_DIV, 10, "%03.1f Hz", nullptr, nullptr},
    {"Grid Frequency", &RT::Grid_Frequency, 46, F_DIV, 10, "%03.1f Hz", nullptr, nullptr},
    {"PBat", &RT::PBat, 47, F_SIGNED, 0, "%d W", nullptr, nullptr},
};

// Offsets restart at 0 because these two registers arrive in an answer of their own, yet they are
// stored in the same HybridRTInfo as the first part.
const RTF RT2_FIELDS[] = {
    {"PV_Inv_Error_COD3_Record", &RT::PV_Inv_Error_COD3_Record, 0, 0, 0, "0x%04X", nullptr,
     nullptr},
    {"DD_Error_COD2_Record", &RT::DD_Error_COD2_Record, 1, 0, 0, "0x%04X", nullptr, nullptr},
};

typedef Field<HybridBMSInfo> BMSF;
// Voltage and current are counted in units of 10 mV and 10 mA, so a raw 5120 prints as 51200 mV.
// The cell voltages are printed unscaled.
const BMSF BMS_FIELDS[] = {
    {"Voltage", &HybridBMSInfo::Voltage, 0, F_MUL, 10, "%d mV", nullptr, nullptr},
    {"Current", &HybridBMSInfo::Current, 1, F_MUL, 10, "%d mA", nullptr, nullptr},
    {"SOC", &HybridBMSInfo::SOC, 2, 0, 0, "%d %%", nullptr, nullptr},
    {"MaxTemperature", &HybridBMSInfo::MaxTemperature, 3, 0, 0, "%d C", nullptr, nullptr},
    {"Cycle Count", &HybridBMSInfo::Cycle_Count, 4, 0, 0, "%d", nullptr, nullptr},
    {"Status", &HybridBMSInfo::Status, 5, 0, 0, "%x", nullptr, nullptr},
    {"Error", &HybridBMSInfo::Error, 6, 0, 0, "0x%04X", nullptr, nullptr},
    {"Module Number", &HybridBMSInfo::Module_Number, 7, 0, 0, "%d", nullptr, nullptr},
    {"BMS Info", &HybridBMSInfo::BMS_Info, 8, 0, 0, "%d", nullptr, nullptr},
    {"BMS Max Cell", &HybridBMSInfo::BMS_Max_Cell, 9, 0, 0, "%d mV", nullptr, nullptr},
    {"BMS Min Cell", &HybridBMSInfo::BMS_Min_Cell, 10, 0, 0, "%d mV", nullptr, nullptr},
    {"BMS BaudRate", &HybridBMSInfo::BMS_BaudRate, 11, 0, 0, "%d bps", nullptr, nullptr},
};

}  // namespace

// ---- dumps -----------------------------------------------------------------------

void CZ655::DumpHybridIDData(const uint8 *data)
{
    if (data == nullptr)
        return;
    Decode(m_hy_id, ID_FIELDS, data);
    puts("#### Dump Hybrid ID Data ####");
    Dump(m_hy_id, ID_FIELDS, BLOCK_LINE);
    puts("#############################");
}

void CZ655::DumpHybridRTCData(const uint8 *data)
{
    if (data == nullptr)
        return;
    Decode(m_hy_rtc, RTC_FIELDS, data);
    // A reference to the member, so the combined time line below shows the values just decoded.
    const HybridRTCData &c = m_hy_rtc;
    puts("#### Dump Hybrid RTC Data ####");
    Dump(c, RTC_FIELDS, BLOCK_LINE);
    // The block holds the second first and the year last; this line puts them in reading order,
    // such as 2024/03/05 07:08:09.
    printf("rtc time : %4d/%02d/%02d ", c.Year, c.Month, c.Date);
    printf("%02d:%02d:%02d\n", c.Hour, c.Minute, c.Second);
    puts("##############################");
}

void CZ655::DumpHybridRSInfo(const uint8 *data)
{
    if (data == nullptr)
        return;
    Decode(m_hy_rs, RS_FIELDS, data);
    puts("#### Dump Hybrid RS Info ####");
    Dump(m_hy_rs, RS_FIELDS, BLOCK_LINE);
    puts("#############################");
}

void CZ655::DumpHybridRRSInfo(const uint8 *data)
{
    if (data == nullptr)
        return;
    Decode(m_hy_rrs, RRS_FIELDS, data);
    puts("#### Dump Hybrid RRS Info ####");
    Dump(m_hy_rrs, RRS_FIELDS, BLOCK_LINE);
    puts("##############################");
}

// Fills all of m_hy_rt except the two members that DumpHybridRTInfo2 supplies. GetHybridRTInfo
// reads the error and icon words from m_hy_rt afterwards, so this has to run first.
void CZ655::DumpHybridRTInfo(const uint8 *data)
{
    if (data == nullptr)
        return;
    Decode(m_hy_rt, RT_FIELDS, data);
    puts("#### Dump Hybrid RT Info ####");
    Dump(m_hy_rt, RT_FIELDS, BLOCK_LINE);
    puts("#############################");
}

void CZ655::DumpHybridRTInfo2(const uint8 *data)
{
    if (data == nullptr)
        return;
    // Decoding by table touches only the two extra error records, so the values of the first part
    // stay in place.
    Decode(m_hy_rt, RT2_FIELDS, data);
    puts("#### Dump Hybrid RT Info ####");
    Dump(m_hy_rt, RT2_FIELDS, BLOCK_LINE);
    puts("#############################");
}

void CZ655::DumpHybridBMSInfo(const uint8 *data)
{
    if (data == nullptr)
        return;
    Decode(m_hy_bms, BMS_FIELDS, data);
    puts("#### Dump Hybrid BMS Info ####");
    // A narrower label column than the other blocks use, hence its own line format.
    Dump(m_hy_bms, BMS_FIELDS, "%-18s= %s\n");
    puts("##############################");
}

// ---- reads -----------------------------------------------------------------------

const uint8 *CZ655::ReadHybridBlock(int index, int reg, int count, const RegisterRead &how)
{
    uint8 frame[READ_FRAME_LEN];
    ReadFrame(frame, m_devices[index].m_Addr, 0x03, reg, count);
    return ReadRegisters(index, frame, sizeof frame, how);
}

int CZ655::GetHybridIDData(int index)
{
    // The answer length follows from the register count: three header bytes, two per register and
    // two of CRC, so 14 registers give 3 + 28 + 2 = 33. This read differs from the others here in
    // passing STALE_HYBRID_S and RR_REREGISTER.
    static const RegisterRead READ = {"GetHybridIDData", 33, ATTEMPTS, STALE_HYBRID_S,
                                      RR_HYBRID_TIMEOUT | RR_REREGISTER, nullptr, 0};
    if (!ValidDeviceIndex(index))
        return 0;
    puts("#### GetHybridIDData start ####");
    const uint8 *answer = ReadHybridBlock(index, 0x0001, 14, READ);
    if (answer == nullptr)
        return 0;
    // The flag parsers below take their arguments from m_hy_id, so the answer must be decoded
    // before they are called.
    DumpHybridIDData(answer + V2_DATA);
    ParserHybridIDFlags1(m_hy_id.Flags1);
    ParserHybridIDFlags2(m_hy_id.Flags2);
    return 1;
}

int CZ655::GetHybridRTCData(int index)
{
    // Six registers make an answer of 3 + 12 + 2 = 17 bytes; this length and the count passed to
    // ReadHybridBlock have to change together.
    static const RegisterRead READ = {"GetHybridRTCData", 17, ATTEMPTS, 0, RR_HYBRID_TIMEOUT,
                                      nullptr, 0};
    if (!ValidDeviceIndex(index))
        return 0;
    puts("#### GetHybridRTCData start ####");
    const uint8 *answer = ReadHybridBlock(index, 0x0040, 6, READ);
    if (answer == nullptr)
        return 0;
    DumpHybridRTCData(answer + V2_DATA);
    return 1;
}

int CZ655::GetHybridRSInfo(int index)
{
    static const RegisterRead READ = {"GetHybridRSInfo", 35, ATTEMPTS, 0, RR_HYBRID_TIMEOUT,
                                      nullptr, 0};
    if (!ValidDeviceIndex(index))
        return 0;
    puts("#### GetHybridRSInfo start ####");
    // Asks for 15 registers, although SetHybridRSInfo writes 16 from the same start: the sixteenth
    // is the block checksum, which is not read back.
    const uint8 *answer = ReadHybridBlock(index, 0x0090, 15, READ);
    if (answer == nullptr)
        return 0;
    DumpHybridRSInfo(answer + V2_DATA);
    return 1;
}

int CZ655::GetHybridRRSInfo(int index)
{
    static const RegisterRead READ = {"GetHybridRRSInfo", 19, ATTEMPTS, 0, RR_HYBRID_TIMEOUT,
                                      nullptr, 0};
    if (!ValidDeviceIndex(index))
        return 0;
    puts("#### GetHybridRRSInfo start ####");
    const uint8 *answer = ReadHybridBlock(index, 0x00A0, 7, READ);
    if (answer == nullptr)
        return 0;
    DumpHybridRRSInfo(answer + V2_DATA);
    return 1;
}

int CZ655::GetHybridRTInfo(int index)
{
    static const RegisterRead FIRST = {"GetHybridRTInfo", 101, ATTEMPTS, 0, RR_HYBRID_TIMEOUT,
                                       nullptr, 0};
    static const RegisterRead SECOND = {"GetHybridRTInfo2", 9, ATTEMPTS, 0, RR_HYBRID_TIMEOUT,
                                        nullptr, 0};
    if (!ValidDeviceIndex(index))
        return 0;
    puts("#### GetHybridRTInfo start ####");
    // The two reads share one budget: the second has the attempts the
    // first did not use up by failing.
    int budget = ATTEMPTS;
    uint8 frame[READ_FRAME_LEN];
    ReadFrame(frame, m_devices[index].m_Addr, 0x03, 0x00B0, 48);
    const uint8 *answer = ReadRegisters(index, frame, sizeof frame, FIRST, &budget);
    if (answer == nullptr)
        return 0;
    DumpHybridRTInfo(answer + V2_DATA);
    ParserHybridPVInvErrCOD1(m_hy_rt.PV_Inv_Error_COD1_Record);
    ParserHybridPVInvErrCOD2(m_hy_rt.PV_Inv_Error_COD2_Record);
    ParserHybridDDErrCOD(m_hy_rt.DD_Error_COD_Record);
    ParserHybridIconInfo(m_hy_rt.Hybrid_IconL, m_hy_rt.Hybrid_IconH);

    ReadFrame(frame, m_devices[index].m_Addr, 0x03, 0x00F0, 2);
    answer = ReadRegisters(index, frame, sizeof frame, SECOND, &budget);
    if (answer == nullptr)
        return 0;
    DumpHybridRTInfo2(answer + V2_DATA);
    ParserHybridPVInvErrCOD3(m_hy_rt.PV_Inv_Error_COD3_Record);
    ParserHybridDDErrCOD2(m_hy_rt.DD_Error_COD2_Record);
    return 1;
}

// ---- writes ----------------------------------------------------------------------

namespace {

// A write-multiple-registers frame of the register values regs (count of
// them, the last one the block checksum over the data of the first
// covered registers); room for the frame CRC at the end. Its length.
int BlockFrame(uint8 *frame, uint8 addr, int start, const int *regs, int count, int covered)
{
    frame[0] = addr;
    frame[1] = 0x10;
    frame[2] = (uint8)(start >> 8);
    frame[3] = (uint8)(start & 0xFF);
    frame[4] = (uint8)(count >> 8);
    frame[5] = (uint8)(count & 0xFF);
    frame[6] = (uint8)(2 * count);
    uint8 *data = frame + 7;
    for (int k = 0; k < count; ++k) {
        data[2 * k] = (uint8)((regs[k] >> 8) & 0xFF);
        data[2 * k + 1] = (uint8)(regs[k] & 0xFF);
    }
    // Placed as the frame CRC would be: the byte sent first, then the other.
    int sum = CalculateCRC(data, 2 * covered);
    data[2 * (count - 1)] = (uint8)(sum >> 8);
    data[2 * (count - 1) + 1] = (uint8)(sum & 0xFF);
    // Only reserves the two bytes; WriteRegisters fills them in.
    frame[7 + 2 * count] = frame[8 + 2 * count] = 0;
    return 9 + 2 * count;
}

// For registers whose value fits in one byte: anything above 255 loses its upper part, so 0x0105
// would be sent as 5.
int Low(int v)
{
    return v & 0xFF;
}

// Keeps the 16 bits a register can carry; a negative value goes out in two's complement, -1 as
// 0xFFFF.
int Word16(int v)
{
    return v & 0xFFFF;
}

// Room for the largest block written here: seven header bytes, 16 registers and the CRC, 7 + 32 +
// 2 = 41 bytes.
enum { WRITE_REGS = 16, WRITE_FRAME = 9 + 2 * WRITE_REGS };

}  // namespace

int CZ655::WriteRegisters(int index, uint8 *frame, int len, const char *name, bool rtc,
                          const struct tm *log_time)
{
    // An acknowledgement echoes the start register and the count of what
    // was written; another one acknowledges something else. Silence and
    // bytes that hold no acknowledgement are both no answer.
    class WriteSteps final : public ExchangeSteps {
    public:
        WriteSteps(CZ655 &dl, int index, const uint8 *frame, const char *name, bool rtc,
                   const struct tm *log_time)
            : m_dl(dl), m_index(index), m_frame(frame), m_name(name), m_rtc(rtc),
              m_log_time(log_time)
        {
        }
        ExchangeOutcome Judge(int fd, const Exchange &x, uint8 **answer) override
        {
            *answer = x.collect(fd, x.size, x.wait_us);
            if (*answer == nullptr)
                return EXCHANGE_NO_RESPONSE;
            return CheckCRC(*answer, ACK_LEN) && memcmp(*answer, m_frame, 6) == 0
                       ? EXCHANGE_OK
                       : EXCHANGE_CRC_ERROR;
        }
        bool Told(int, ExchangeOutcome outcome) override
        {
            printf("#### %s %s ####\n", m_name, OutcomeText(outcome));
            SaveLogf(m_log_time, "DataLogger %s() : %s", m_name, OutcomeText(outcome));
            if (outcome == EXCHANGE_OK) {
                m_dl.m_devices[m_index].m_ok_time = (int)ClockNow();
            } else if (outcome == EXCHANGE_NO_RESPONSE && m_rtc) {
                SaveLogf(m_log_time, "DataLogger %s() : run reregister()", m_name);
                m_dl.ReRegister(m_index);
            }
            return true;
        }

    private:
        CZ655 &m_dl;
        int m_index;
        const uint8 *m_frame;
        const char *m_name;
        bool m_rtc;
        const struct tm *m_log_time;
    };
    MakeReadDataCRC(frame, len);
    WriteSteps steps(*this, index, frame, name, rtc, log_time);
    Exchange x = {frame[0], 0x10, GetRespond, ACK_LEN, m_cfg.m_delay_time_2, 0, 0, false};
    uint8 *answer = nullptr;
    const Attempts tries = {ATTEMPTS, 0, WRITE_PAUSE_S};
    return ExchangeAttempts(m_fd, frame, len, x, tries, &steps, &answer) == EXCHANGE_OK ? 1 : 0;
}

// Sends m_hy_id as it stands at the call, so it should hold this device's data, normally from
// GetHybridIDData for the same index.
int CZ655::SetHybridIDData(int index)
{
    if (!ValidDeviceIndex(index))
        return 0;
    puts("#### SetHybridIDData Start ####");
    const HybridIDData &b = m_hy_id;
    // The position in the array is the register offset from 0x0001. HW_Ver 3 and Model 5 join
    // again as 0x0305, the unkept register 0x000C is sent as 0, and the final 0 holds the place of
    // the checksum.
    const int regs[15] = {Low(b.Grid_Voltage), Low(b.HW_Ver) << 8 | Low(b.Model),
                          Word16(b.SN_Hi),     Word16(b.SN_Lo),
                          Word16(b.Year),      Low(b.Month),
                          Low(b.Date),         Word16(b.Inverter_Ver),
                          Word16(b.DD_Ver),    Word16(b.EEPROM_Ver),
                          Word16(b.Display_Ver), 0,
                          Word16(b.Flags1),    Word16(b.Flags2),
                          0};
    uint8 frame[WRITE_FRAME];
    // The checksum is taken over the first ten registers, Grid_Voltage to EEPROM_Ver, and lands in
    // register 0x000F.
    int len = BlockFrame(frame, m_devices[index].m_Addr, 0x0001, regs, 15, 10);
    return WriteRegisters(index, frame, len, "SetHybridIDData", false, m_tm);
}

int CZ655::SetHybridRTCData(int index)
{
    if (!ValidDeviceIndex(index))
        return 0;
    time_t now = ClockNow();
    struct tm t;
    ClockLocal(&now, &t);
    if (!Fresh(index, STALE_HYBRID_S, false))
        return 0;
    HybridRTCData &c = m_hy_rtc;
    c.Second = t.tm_sec;
    c.Minute = t.tm_min;
    c.Hour = t.tm_hour;
    c.Date = t.tm_mday;
    c.Month = t.tm_mon + 1;
    c.Year = t.tm_year + 1900;
    int regs[WRITE_REGS] = {Low(c.Second), Low(c.Minute), Low(c.Hour),
                            Low(c.Date),   Low(c.Month),  Word16(c.Year)};
    uint8 frame[WRITE_FRAME];
    int len = BlockFrame(frame, m_devices[index].m_Addr, 0x0040, regs, WRITE_REGS, 6);
    return WriteRegisters(index, frame, len, "SetHybridRTCData", true, &t);
}

int CZ655::SetHybridRSInfo(int index)
{
    if (!ValidDeviceIndex(index))
        return 0;
    puts("#### SetHybridRSInfo Start ####");
    const HybridRSInfo &b = m_hy_rs;
    // All 15 settings go out together, so changing one means having the others current in m_hy_rs
    // first, or old values would be written over the device's own.
    const int regs[WRITE_REGS] = {
        Low(b.Mode),           Low(b.StarHour),        Low(b.StarMin),
        Low(b.EndHour),        Low(b.EndMin),          Low(b.Multi_Module_Setting),
        Low(b.Battery_Type),   Low(b.Battery_Current), Word16(b.Battery_Shutdown_Voltage),
        Word16(b.Battery_Floating_Voltage),            Low(b.Battery_Reserve_Percentage),
        Word16(b.Peak_Shaving_Power),                  Word16(b.Start_Frequency),
        Word16(b.End_Frequency),                       Word16(b.Feed_in_Power),
        0};
    uint8 frame[WRITE_FRAME];
    // Covers all 15 settings; the checksum is the sixteenth register, 0x009F.
    int len = BlockFrame(frame, m_devices[index].m_Addr, 0x0090, regs, WRITE_REGS, 15);
    return WriteRegisters(index, frame, len, "SetHybridRSInfo", false, m_tm);
}

int CZ655::SetHybridRRSInfo(int index)
{
    if (!ValidDeviceIndex(index))
        return 0;
    puts("#### SetHybridRRSInfo Start ####");
    const HybridRRSInfo &b = m_hy_rrs;
    // Registers 7 to 14 of the block are sent as 0. Degree_Lead_Lag goes out in its combined form,
    // such as 195, not as separate parts.
    const int regs[WRITE_REGS] = {Low(b.Charge),
                                  Word16(b.Charge_Power),
                                  Word16(b.Discharge_Power),
                                  Low(b.Ramp_Rate_Percentage),
                                  Word16(b.Degree_Lead_Lag),
                                  Word16(b.Volt_VAr_QV),
                                  Word16(b.AC_Coupling_Power)};
    uint8 frame[WRITE_FRAME];
    // Here the checksum covers the first five registers, Charge to Degree_Lead_Lag, and is placed
    // in 0x00AF.
    int len = BlockFrame(frame, m_devices[index].m_Addr, 0x00A0, regs, WRITE_REGS, 5);
    return WriteRegisters(index, frame, len, "SetHybridRRSInfo", false, m_tm);
}

// True throughout stage 1, but in stage 2 only during the first minute of the day: 00:00 qualifies
// and 00:01 does not. Seconds are not looked at, so repeated calls within that minute all return
// true.
bool CZ655::ClockWriteDue() const
{
    return m_cycle_stage == 1 || (m_cycle_stage == 2 && m_cycle_hour == 0 && m_cycle_min == 0);
}
