// ERRLOG records: when a device gets one, the micro-inverter codes with the
// split of a two-channel MI over its two records, the system codes at
// report time and the off-line code; the ERRLOG slot file.
#include "native/cz655.h"

#include <cstdio>

static const char *const SYSTEM_CODES[] = {
    "SYS_0001_No_USB",
    "SYS_0002_Save_USB_Fail",
    "SYS_0004_No_SD",
    "SYS_0008_Save_SD_Fail",
};

bool IsReportTime(uint32_t sys_flags, int hour, int minute)
{
    return sys_flags != 0 && hour % 2 == 0 && minute == 0;
}

int AppendSystemCodes(RecordBuffer &buf, uint32_t sys_flags)
{
    int ok = 1;
    for (int bit = 0; bit < 4; ++bit) {
        if (sys_flags & (1u << bit))
            ok &= buf.Appendf("<code>%s</code>", SYSTEM_CODES[bit]);
    }
    return ok;
}

bool CZ655::ReportTime() const
{
    return IsReportTime(m_paths.m_sys_flags, m_cycle_hour, m_cycle_min);
}

bool CZ655::MiErrorLogDue() const
{
    return m_mi_power.Error_Code1 != 0 || m_mi_power.Error_Code2 != 0 || m_offline == 1 ||
           ReportTime();
}

int CZ655::SetErrorLogXML()
{
    SlotPath(m_errlog_file, m_paths.m_errlog_path, m_cycle_hour, m_cycle_min);
    return 1;
}

int CZ655::SaveErrorLogXML(bool first, bool last)
{
    static const SaveRule RULE = {
        SLOT_ERRLOG, "DataLogger SaveErrorLogXML()",
        "==== SaveErrorLogXML file size = %d, too small, don't copy file to storage ====\n",
        NATIVE_ROOTS.usb_root,
    };
    return SaveSlotFile(RULE, &m_errlog_buf, m_errlog_file, m_paths.m_sys_flags, first, last,
                        m_tm);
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
    // Hybrid inverters get their codes with the hybrid register blocks.
    if (kind != REC_HYBRID) {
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
            size_t mark = m_errlog_buf.Mark();
            int ok = m_errlog_buf.Appendf(
                "<record dev_id=\"%lld\" date=\"%04d-%02d-%02d %02d:%02d:00\" sn=\"%s\">",
                DevId(sn, part.letter), m_cycle_year + 1900, m_cycle_mon + 1, m_cycle_day,
                m_cycle_hour, m_cycle_min, sn);
            ok &= AppendMiCodes(m_errlog_buf, "COD1", m_mi_power.Error_Code1, part.skip1);
            ok &= AppendMiCodes(m_errlog_buf, "COD2", m_mi_power.Error_Code2, part.skip2);
            if (report)
                ok &= AppendSystemCodes(m_errlog_buf, m_paths.m_sys_flags);
            if (part.closing && m_offline == 1)
                ok &= m_errlog_buf.Append("<code>SYS_0010_Off_Line</code>");
            ok &= m_errlog_buf.Append("</record>");
            if (!ok) {
                m_errlog_buf.Rewind(mark);
                printf("ERRLOG buffer full, record of %s dropped\n", sn);
                SaveLogf(m_tm, "DataLogger WriteErrorLogXML() : buffer full, %s dropped", sn);
            }
        }
    }
    puts("===================== Set Error Log XML end =====================");
    return 1;
}
