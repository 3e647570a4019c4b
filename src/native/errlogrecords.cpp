// ERRLOG records: when a device gets one, the micro-inverter codes with the
// split of a two-channel MI over its two records, the hybrid codes of its
// error number and five error words, the system codes at report time and
// the off-line code.
#include "native/cz655.h"

#include <cstdio>

bool CZ655::ReportTime() const
{
    return IsReportTime(m_out.m_paths.m_sys_flags, m_cycle_hour, m_cycle_min);
}

bool CZ655::MiErrorLogDue() const
{
    return m_mi_power.Error_Code1 != 0 || m_mi_power.Error_Code2 != 0 || m_offline == 1 ||
           ReportTime();
}

// The codes of the set bits of one MI error word, bit 0 first, except the
// bits of skip (a two-channel MI reports a channel's own bits in its own
// record only).
static int AppendMiCodes(RecordBuffer &b, const char *word_name, int word, unsigned skip)
{
    int ok = 1;
    for (int bit = 0; bit < 16; ++bit) {
        unsigned mask = 1u << bit;
        if ((word & mask) != 0 && (skip & mask) == 0)
            ok &= b.Appendf("<code>%s_%04X</code>", word_name, mask);
    }
    return ok;
}

enum {
    SKIP_A_COD1 = 0x6000,  // bits 13 and 14
    SKIP_A_COD2 = 0x8000,  // bit 15
    SKIP_B_COD1 = 0x1800,  // bits 11 and 12
    SKIP_B_COD2 = 0x4000,  // bit 14
};

bool CZ655::HybridErrorLogDue() const
{
    return HybridErrorWordSet() || m_offline == 1 || ReportTime();
}

// The hybrid codes of the five error words, in this order (COD1 to COD5),
// one name per bit; a null name is a bit that gives no code.
static const char *const HYBRID_CODES[5][16] = {
    {"Fac_HL", "CanBus_Fault", "Islanding", "Vac_H", "Vac_L", "Fac_H", "Fac_L", "Fac_LL",
     "Vac_OCP", "Vac_HL", "Vac_LL", "OPP", "Iac_H", "Ipv_H", "ADCINT_OVF", "Vbus_H"},
    {"Arc", "Vac_Relay_fault", "Ipv1_short", "Ipv2_short", "Vac_Short", "CT_fault",
     "PVOverPower", "NO_GRID", "PV_Input_High", "INV_Overload", "RCMU_30", "RCMU_60",
     "RCMU_150", "RCMU_300", "RCMUtest_Fault", "Vac_LM"},
    {"Vbat_H", "Vbat_L_fault", "Vbus_H", "Vbus_L", "Ibus_H", "Ibat_H", "Charger_T", "Code",
     "Vbat_Drop", "INV_fault", "GND_Fault", "No_Bat", "BMS_Comute_fault", "BMS_Over_Current",
     "Restart", "Bat_Setting_fault"},
    {"External_PV_OPP"},
    {"EEProm_Fault", "Communi_Fault", "OT_Fault", "Fan_Fault", "Low_Battery"},
};

static int AppendHybridCodes(RecordBuffer &b, const HybridRTInfo &r)
{
    const int words[5] = {r.PV_Inv_Error_COD1_Record, r.PV_Inv_Error_COD2_Record,
                          r.DD_Error_COD_Record, r.PV_Inv_Error_COD3_Record,
                          r.DD_Error_COD2_Record};
    int ok = 1;
    if (r.Error_Code != 0)
        ok &= b.Appendf("<code>%d</code>", r.Error_Code);
    for (int w = 0; w < 5; ++w) {
        for (int bit = 0; bit < 16; ++bit) {
            unsigned mask = 1u << bit;
            if ((words[w] & mask) != 0 && HYBRID_CODES[w][bit] != nullptr)
                ok &= b.Appendf("<code>COD%d_%04X_%s</code>", w + 1, mask, HYBRID_CODES[w][bit]);
        }
    }
    return ok;
}

int CZ655::WriteErrorLogXML(int index)
{
    if (index < 0 || index >= DEVICE_COUNT)
        return 0;
    SaveLog("DataLogger WriteErrorLogXML() : run", m_tm);
    puts("==================== Set Error Log XML start ====================");

    const DeviceRecord &dev = m_devices[index];
    char sn[SN_TEXT];
    EntrySerial(index, sn);
    int kind = RecordKind(dev.m_Device, sn);
    bool report = ReportTime();
    const struct tm cycle = CycleTime();
    RecordBuffer &buf = m_out.m_errlog_buf;
    const uint32_t sys_flags = m_out.m_paths.m_sys_flags;
    if (kind == REC_HYBRID) {
        size_t mark = buf.Mark();
        int ok = AppendRecordStart(buf, {DevId(sn, 0), 0, sn}, cycle);
        ok &= AppendHybridCodes(buf, m_hy_rt);
        if (report)
            ok &= AppendSystemCodes(buf, sys_flags);
        if (m_offline == 1)
            ok &= buf.Append("<code>SYS_0010_Off_Line</code>");
        EndRecord(buf, mark, ok, "ERRLOG", "DataLogger WriteErrorLogXML()", sn, m_tm);
    } else {
        struct Part {
            char letter;
            unsigned skip1, skip2;
            bool closing;  // off-line code; record A carries only the system codes
        };
        static const Part SINGLE[] = {{0, 0, 0, true}};
        static const Part DUAL[] = {{'A', SKIP_A_COD1, SKIP_A_COD2, false},
                                    {'B', SKIP_B_COD1, SKIP_B_COD2, true}};
        const Part *parts = kind == REC_MI_SINGLE ? SINGLE : DUAL;
        int count = kind == REC_MI_SINGLE ? 1 : 2;
        for (int i = 0; i < count; ++i) {
            const Part &part = parts[i];
            size_t mark = buf.Mark();
            // Both records carry the plain sn; only dev_id tells the channels apart.
            int ok = AppendRecordStart(buf, {DevId(sn, part.letter), 0, sn}, cycle);
            ok &= AppendMiCodes(buf, "COD1", m_mi_power.Error_Code1, part.skip1);
            ok &= AppendMiCodes(buf, "COD2", m_mi_power.Error_Code2, part.skip2);
            if (report)
                ok &= AppendSystemCodes(buf, sys_flags);
            if (part.closing && m_offline == 1)
                ok &= buf.Append("<code>SYS_0010_Off_Line</code>");
            EndRecord(buf, mark, ok, "ERRLOG", "DataLogger WriteErrorLogXML()", sn, m_tm);
        }
    }
    puts("===================== Set Error Log XML end =====================");
    return 1;
}
