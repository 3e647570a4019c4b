// Hybrid status and error decoding: the option words, the five fault words
// and the icon word split into named flags by one table per word, kept in
// the family object and printed right after their block was read.
#include "native/cz655.h"

#include <cstdio>

namespace {

// One flag of a word: its name, member, lowest bit and width in bits.
template <class R>
struct Flag {
    // Printed as is in the flag lines, so a change here alters the output text and nothing else.
    const char *name;
    // Pointer to member, so one Parse can store into a different record type for each word; the
    // target must be an int of R.
    int R::*field;
    int bit;
    // Parse builds the mask as (1ul << width) - 1, so 1 keeps one bit, 2 allows 0 to 3 and 3
    // allows 0 to 7.
    int width;
};

// How a word's flag lines name their bits.
enum Style {
    // This style prints bit and bit + 1 whatever the width says, so it fits two-bit flags only.
    STYLE_FLAGS1,  // "Bit0Bit1 : External Sensor = 3"
    STYLE_FLAGS2,  // "Bit0 : Rule21              = 1"
    STYLE_FAULT,   // "Bit0  : Fac_HL = 1"
    // The one style that looks at the width: a single bit prints as "Bit5", a wider flag as a
    // range.
    STYLE_ICON,    // "Bit16-18 : INV Flag = 7"
};

// R and N are deduced from the record and the table together, so a table that belongs to another
// record type does not compile. Bits that no row covers are neither stored nor printed.
template <class R, size_t N>
void Parse(R &rec, const Flag<R> (&flags)[N], unsigned long word, const char *header, Style style)
{
    // Shift the flag down to bit 0, then mask off its neighbours. With bit 16 and width 3, the
    // word 0x00070001 gives 0x0007 after the shift and 7 after the mask. Each listed field is
    // overwritten, so a cleared bit resets its flag to 0 and nothing carries over from the
    // previous word.
    for (const Flag<R> &f : flags)
        rec.*f.field = (int)((word >> f.bit) & ((1ul << f.width) - 1));
    puts(header);
    for (const Flag<R> &f : flags) {
        // Read back from the record, so the line shows the value that was stored.
        int v = rec.*f.field;
        char bits[24];
        switch (style) {
        case STYLE_FLAGS1:
            printf("Bit%dBit%d : %s = %d\n", f.bit, f.bit + 1, f.name, v);
            break;
        case STYLE_FLAGS2:
            // The 19 columns are the length of "Charge only from PV", the longest name in FLAGS2,
            // which keeps the equal signs aligned.
            printf("Bit%d : %-19s = %d\n", f.bit, f.name, v);
            break;
        case STYLE_FAULT:
            printf("Bit%-2d : %s = %d\n", f.bit, f.name, v);
            break;
        case STYLE_ICON:
            if (f.width == 1)
                snprintf(bits, sizeof bits, "Bit%d", f.bit);
            else
                snprintf(bits, sizeof bits, "Bit%d-%d", f.bit, f.bit + f.width - 1);
            // The label is built first so that both forms can be padded together; "Bit16-18" fills
            // the 8 columns exactly.
            printf("%-8s : %s = %d\n", bits, f.name, v);
            break;
        }
    }
    puts("################################");
}

// Keeps the low 16 bits. A negative int would otherwise turn into a value with its upper bits set:
// -1 becomes 0xFFFF here, and as the low half of the icon word it leaves the high half untouched.
unsigned long Word(int w)
{
    return (unsigned long)w & 0xFFFFul;
}

typedef HybridFlags1 F1;
const Flag<F1> FLAGS1[] = {{"External Sensor", &F1::External_Sensor, 0, 2}};

typedef HybridFlags2 F2;
// Bits 12 to 15 have no row and are ignored.
const Flag<F2> FLAGS2[] = {
    {"Rule21", &F2::Rule21, 0, 1},
    {"PV Parallel", &F2::PV_Parallel, 1, 1},
    {"PV Off Grid", &F2::PV_Off_Grid, 2, 1},
    {"Heco1", &F2::Heco1, 3, 1},
    {"Heco2", &F2::Heco2, 4, 1},
    {"AC Coupling", &F2::AC_Coupling, 5, 1},
    {"Fre Control", &F2::Fre_Control, 6, 1},
    {"Arc Detection", &F2::Arc_Detection, 7, 1},
    {"PREPA", &F2::PREPA, 8, 1},
    {"Self Supply", &F2::Self_Supply, 9, 1},
    {"Charge only from PV", &F2::Charge_only_from_PV, 10, 1},
    {"Dominion", &F2::Dominion, 11, 1},
};

typedef HybridPVInvErrCOD1 P1;
// Bit order matches the COD1 row of HYBRID_CODES in errlogrecords.cpp. That is a separate list, so
// a change to a bit's meaning has to be made in both places.
const Flag<P1> PV_COD1[] = {
    {"Fac_HL", &P1::Fac_HL, 0, 1},         {"CanBus_Fault", &P1::CanBus_Fault, 1, 1},
    {"Islanding", &P1::Islanding, 2, 1},   {"Vac_H", &P1::Vac_H, 3, 1},
    {"Vac_L", &P1::Vac_L, 4, 1},           {"Fac_H", &P1::Fac_H, 5, 1},
    {"Fac_L", &P1::Fac_L, 6, 1},           {"Fac_LL", &P1::Fac_LL, 7, 1},
    {"Vac_OCP", &P1::Vac_OCP, 8, 1},       {"Vac_HL", &P1::Vac_HL, 9, 1},
    {"Vac_LL", &P1::Vac_LL, 10, 1},        {"OPP", &P1::OPP, 11, 1},
    {"Iac_H", &P1::Iac_H, 12, 1},          {"Ipv_H", &P1::Ipv_H, 13, 1},
    {"ADCINT_OVF", &P1::ADCINT_OVF, 14, 1}, {"Vbus_H", &P1::Vbus_H, 15, 1},
};

typedef HybridPVInvErrCOD2 P2;
// Same bits as the COD2 row of HYBRID_CODES, but some spellings differ, such as "Vac_Relay_Fault"
// here and "Vac_Relay_fault" there. The names are not interchangeable between the console and the
// ERRLOG record.
const Flag<P2> PV_COD2[] = {
    {"Arc", &P2::Arc, 0, 1},
    {"Vac_Relay_Fault", &P2::Vac_Relay_Fault, 1, 1},
    {"Ipv1_Short", &P2::Ipv1_Short, 2, 1},
    {"Ipv2_Short", &P2::Ipv2_Short, 3, 1},
    {"Vac_Short", &P2::Vac_Short, 4, 1},
    {"CT_Fault", &P2::CT_Fault, 5, 1},
    {"PV_Over_Power", &P2::PV_Over_Power, 6, 1},
    {"NO_GRID", &P2::NO_GRID, 7, 1},
    {"PV_Input_High", &P2::PV_Input_High, 8, 1},
    {"INV_Overload", &P2::INV_Overload, 9, 1},
    {"RCMU_30", &P2::RCMU_30, 10, 1},
    {"RCMU_60", &P2::RCMU_60, 11, 1},
    {"RCMU_150", &P2::RCMU_150, 12, 1},
    {"RCMU_300", &P2::RCMU_300, 13, 1},
    {"RCMU_Test_Fault", &P2::RCMU_Test_Fault, 14, 1},
    {"Vac_LM", &P2::Vac_LM, 15, 1},
};

typedef HybridPVInvErrCOD3 P3;
// Numbered differently in the ERRLOG record: this word gives the COD4 codes there, because the
// DD_COD word takes COD3.
const Flag<P3> PV_COD3[] = {{"External_PV_OPP", &P3::External_PV_OPP, 0, 1}};

typedef HybridDDErrCOD D1;
// These bits appear as COD3 codes in the ERRLOG record.
const Flag<D1> DD_COD[] = {
    {"Vbat_H", &D1::Vbat_H, 0, 1},
    {"Vbat_L", &D1::Vbat_L, 1, 1},
    {"Vbus_H", &D1::Vbus_H, 2, 1},
    {"Vbus_L", &D1::Vbus_L, 3, 1},
    {"Ibus_H", &D1::Ibus_H, 4, 1},
    {"Ibat_H", &D1::Ibat_H, 5, 1},
    {"Charger_T", &D1::Charger_T, 6, 1},
    {"Code", &D1::Code, 7, 1},
    {"Vbat_Drop", &D1::Vbat_Drop, 8, 1},
    {"INV_Fault", &D1::INV_Fault, 9, 1},
    {"GND_Fault", &D1::GND_Fault, 10, 1},
    {"No_bat", &D1::No_bat, 11, 1},
    {"BMS_Comute_Fault", &D1::BMS_Comute_Fault, 12, 1},
    {"BMS_Over_Current", &D1::BMS_Over_Current, 13, 1},
    {"Restart", &D1::Restart, 14, 1},
    {"Bat_Setting_Fault", &D1::Bat_Setting_Fault, 15, 1},
};

typedef HybridDDErrCOD2 D2;
// Only bits 0 to 4 are decoded; in the ERRLOG record this word is COD5.
const Flag<D2> DD_COD2[] = {
    {"EEProm_Fault", &D2::EEProm_Fault, 0, 1}, {"Communi_Fault", &D2::Communi_Fault, 1, 1},
    {"OT_Fault", &D2::OT_Fault, 2, 1},         {"Fan_Fault", &D2::Fan_Fault, 3, 1},
    {"Low_Battery", &D2::Low_Battery, 4, 1},
};

typedef HybridIcon IC;
// Bit numbers count across the joined 32-bit word, so a row at 16 or above comes from the high
// register at bit - 16. Bat Type at 22 with width 3 is bits 6 to 8 of that register: 0x0140 there
// decodes to 5. After a multi-bit row the next one starts at bit + width, as INV Flag at 16 is
// followed by Generator Mode at 19.
const Flag<IC> ICON[] = {
    {"PV", &IC::PV, 0, 1},
    {"MPPT", &IC::MPPT, 1, 1},
    {"Battery", &IC::Battery, 2, 1},
    {"Inverter", &IC::Inverter, 3, 1},
    {"Grid", &IC::Grid, 4, 1},
    {"Load", &IC::Load, 5, 1},
    {"OverLoad", &IC::OverLoad, 6, 1},
    {"Error", &IC::Error, 7, 1},
    {"Warning", &IC::Warning, 8, 1},
    {"PC", &IC::PC, 9, 1},
    {"Bat Charge", &IC::Bat_Charge, 10, 1},
    {"Bat Discharge", &IC::Bat_Discharge, 11, 1},
    {"Feeding Grid", &IC::Feeding_Grid, 12, 1},
    {"PFC Mode", &IC::PFC_Mode, 13, 1},
    {"Grid Charge", &IC::Grid_Charge, 14, 1},
    {"Grid Discharge", &IC::Grid_Discharge, 15, 1},
    {"INV Flag", &IC::INV_Flag, 16, 3},
    {"Generator Mode", &IC::Generator_Mode, 19, 1},
    {"Master Slave", &IC::Master_Slave, 20, 1},
    {"Setting OK", &IC::Setting_OK, 21, 1},
    {"Bat Type", &IC::Bat_Type, 22, 3},
    {"Multi-INV", &IC::Multi_INV, 25, 2},
    {"Load Charge", &IC::Load_Charge, 27, 1},
    {"Load Discharge", &IC::Load_Discharge, 28, 1},
    {"Lead Lag", &IC::Lead_Lag, 29, 2},
};

}  // namespace

void CZ655::ParserHybridIDFlags1(int word)
{
    Parse(m_hy_flags.flags1, FLAGS1, Word(word), "#### Parser Hybrid ID Flags1 ####",
          STYLE_FLAGS1);
}

void CZ655::ParserHybridIDFlags2(int word)
{
    Parse(m_hy_flags.flags2, FLAGS2, Word(word), "#### Parser Hybrid ID Flags2 ####",
          STYLE_FLAGS2);
}

void CZ655::ParserHybridPVInvErrCOD1(int word)
{
    Parse(m_hy_flags.cod1, PV_COD1, Word(word),
          "#### Parser Hybrid PV Inverter Error Code 1 ####", STYLE_FAULT);
}

void CZ655::ParserHybridPVInvErrCOD2(int word)
{
    Parse(m_hy_flags.cod2, PV_COD2, Word(word),
          "#### Parser Hybrid PV Inverter Error Code 2 ####", STYLE_FAULT);
}

void CZ655::ParserHybridPVInvErrCOD3(int word)
{
    Parse(m_hy_flags.cod3, PV_COD3, Word(word),
          "#### Parser Hybrid PV Inverter Error Code 3 ####", STYLE_FAULT);
}

// Fills the named flags only; AppendHybridCodes builds the ERRLOG codes from the raw words in
// m_hy_rt and does not read these.
void CZ655::ParserHybridDDErrCOD(int word)
{
    Parse(m_hy_flags.dd, DD_COD, Word(word), "#### Parser Hybrid DD Error Code ####",
          STYLE_FAULT);
}

void CZ655::ParserHybridDDErrCOD2(int word)
{
    Parse(m_hy_flags.dd2, DD_COD2, Word(word), "#### Parser Hybrid DD Error Code 2 ####",
          STYLE_FAULT);
}

// Both halves are masked before they are joined, and the shift is done on an unsigned long, so a
// high word with bit 15 set does not overflow a signed int. Low 0x0001 and high 0x0007 give
// 0x00070001, which decodes to PV = 1 and INV Flag = 7. Swapped arguments would still decode, but
// into the wrong flags.
void CZ655::ParserHybridIconInfo(int low, int high)
{
    // Bits 16 to 31 of the icon word are Hybrid_IconH; bit 31 is not decoded.
    Parse(m_hy_flags.icon, ICON, Word(high) << 16 | Word(low), "#### Parser Hybrid Icon ####",
          STYLE_ICON);
}
