// The CyberPower family's output row, its LOG and ERRLOG records, its part
// of the slot files, the device list and the MIList.
#include "families/cyberpower.h"

#include "services/places.h"

static const char TOO_SMALL[] = "==== file size = %d, too small, don't copy file to storage ====\n";

static void PrintCyberPowerPaths(const StoragePaths &p)
{
    printf("m_xml_path = %s\n", p.m_xml_path);
    printf("m_log_path = %s\n", p.m_log_path);
    printf("m_errlog_path = %s\n", p.m_errlog_path);
    printf("m_env_path    = %s\n", p.m_env_path);
    printf("m_bms_path = %s\n", p.m_bms_path);
    printf("m_syslog_path = %s\n", p.m_syslog_path);
}

const OutputRow CYBERPOWER_OUTPUT = {
    "CyberPower",
    {MOUNTD_USB_ROOT, MOUNTD_USB_ROOT, false, PrintCyberPowerPaths},
    {
        {SLOT_LOG, "CyberPower SaveLogXML()", TOO_SMALL, MOUNTD_USB_ROOT},
        {SLOT_ERRLOG, "CyberPower SaveErrorLogXML()", TOO_SMALL, MOUNTD_USB_ROOT},
        {SLOT_ENV, "CyberPower SaveEnvXML()", TOO_SMALL, MOUNTD_USB_ROOT},
    },
    true,
    "#### CyberPower SaveDeviceList Start ####",
    "==================== CyberPower Set MIList XML start ====================",
};

int CyberPower::SetPath()
{
    // The leading :: picks the free function; without it the name would find this method, which
    // takes no arguments.
    return ::SetPath(m_out, CYBERPOWER_OUTPUT, m_tm);
}

int CyberPower::SetLogXML()
{
    // m_tm is dereferenced here, so the local time must have been set before the call.
    return SetSlotFile(m_out, CYBERPOWER_OUTPUT, SLOT_LOG, *m_tm);
}

int CyberPower::SetErrorLogXML()
{
    return SetSlotFile(m_out, CYBERPOWER_OUTPUT, SLOT_ERRLOG, *m_tm);
}

int CyberPower::SetEnvXML()
{
    return SetSlotFile(m_out, CYBERPOWER_OUTPUT, SLOT_ENV, *m_tm);
}

int CyberPower::WriteLogXML()
{
    SaveLog("CyberPower WriteLogXML() : run", m_tm);
    puts("==================== Set Log XML start ====================");
    RecordBuffer &buf = m_out.m_log_buf;
    const CyberPowerInfo &p = m_power;
    // The error code counts only when no read failed.
    int e = m_fail_count == 0 ? ErrorCode() : 0;
    size_t mark = buf.Mark();
    int ok = AppendRecordStart(buf, RecordId{DEVID, 0, SN}, *m_tm);
    // A single failed read leaves out all measurements, and the record then holds just its start
    // and Status. Raw counts are scaled here: Input1_Volt 3605 is written as 360.5, AC_Freq 5998
    // as 59.98.
    if (m_fail_count == 0) {
        // The 32-bit Wh counts in double: float would lose their last digits.
        ok = ok &&
             buf.Appendf("<daily_KWH>%05.3f</daily_KWH><total_KWH>%05.3f</total_KWH>",
                         p.Today_kWh / 1000.0, p.System_Life_kWh / 1000.0) &&
             buf.Appendf("<dcv_1>%03.1f</dcv_1><dc_voltage>%03.1f</dc_voltage>",
                         p.Input1_Volt / 10.0f, p.Input1_Volt / 10.0f) &&
             buf.Appendf("<dci_1>%04.2f</dci_1><dc_current>%04.2f</dc_current>",
                         p.Input1_Curr / 100.0f, p.Input1_Curr / 100.0f) &&
             buf.Appendf("<dc_power_1>%05.3f</dc_power_1><dc_power>%05.3f</dc_power>",
                         p.Input1_Watt / 1000.0f, p.Input1_Watt / 1000.0f) &&
             buf.Appendf("<acv_AN>%03.1f</acv_AN><ac_voltage>%03.1f</ac_voltage>",
                         p.AC_Volt / 10.0f, p.AC_Volt / 10.0f) &&
             buf.Appendf("<aci_A>%04.2f</aci_A><ac_current>%04.2f</ac_current>",
                         p.AC_Curr / 100.0f, p.AC_Curr / 100.0f) &&
             buf.Appendf("<ac_power_A>%05.3f</ac_power_A><ac_power>%05.3f</ac_power>",
                         p.AC_Watt / 1000.0f, p.AC_Watt / 1000.0f) &&
             buf.Appendf("<frequency>%04.2f</frequency><Error_Code>%d</Error_Code>",
                         p.AC_Freq / 100.0f, e);
    }
    // 2 is an error code, 1 is all three reads failed, 0 the rest. With two failed reads e is 0
    // and the status is 0, although the measurements are missing.
    int status = e != 0 ? 2 : m_fail_count == 3 ? 1 : 0;
    ok = ok && buf.Appendf("<Status>%d</Status>", status);
    EndRecord(buf, mark, ok, "LOG", "CyberPower WriteLogXML()", SN, m_tm);
    puts("===================== Set Log XML end =====================");
    // Returned even when an append failed; only EndRecord is told, through ok.
    return 1;
}

int CyberPower::WriteErrorLogXML()
{
    SaveLog("CyberPower WriteErrorLogXML() : run", m_tm);
    puts("==================== Set Error Log XML start ====================");
    RecordBuffer &buf = m_out.m_errlog_buf;
    size_t mark = buf.Mark();
    int ok = AppendRecordStart(buf, RecordId{DEVID, 0, SN}, *m_tm);
    // The table is in word and bit order, the order of the codes.
    for (const CyberPowerFlag &f : CP_FLAGS) {
        // For bit 3, a word of 0x0008 shifted right by 3 leaves 1, so the code is written. After a
        // failed append ok stays 0 and the other flags are passed over. At most three characters
        // of the name are used.
        if (ok && ((EventWord(m_events, f.word) >> f.bit) & 1))
            ok = buf.Appendf("<code>CP_%.3s</code>", f.name);
    }
    uint32_t flags = m_out.m_paths.m_sys_flags;
    if (ok && IsReportTime(flags, m_tm->tm_hour, m_tm->tm_min))
        ok = AppendSystemCodes(buf, flags);
    EndRecord(buf, mark, ok, "ERRLOG", "CyberPower WriteErrorLogXML()", SN, m_tm);
    puts("===================== Set Error Log XML end =====================");
    return 1;
}

int CyberPower::SaveLogXML(bool first, bool last)
{
    return SaveSlot(m_out, CYBERPOWER_OUTPUT, SLOT_LOG, first, last, m_tm);
}

int CyberPower::SaveErrorLogXML(bool first, bool last)
{
    return SaveSlot(m_out, CYBERPOWER_OUTPUT, SLOT_ERRLOG, first, last, m_tm);
}

int CyberPower::SaveEnvXML(bool first, bool last)
{
    return SaveSlot(m_out, CYBERPOWER_OUTPUT, SLOT_ENV, first, last, m_tm);
}

static const char *DeviceName(int type)
{
    switch (type) {
    case 1: return "CyberPower-1P";
    case 3: return "CyberPower-3P";
    default: return "CyberPower-Unknown";
    }
}

int CyberPower::SaveDeviceList(bool first, bool last, int type)
{
    FILE *fp = BeginDeviceList(CYBERPOWER_OUTPUT, first, m_tm);
    // Nothing was opened, so EndDeviceList is not called either.
    if (fp == nullptr)
        return 0;
    // Off line only when none of the three reads answered.
    int state = m_fail_count == 3 ? 0 : 1;
    WriteDeviceHead(fp, Addr, SN, state, DeviceName(type));
    // One placeholder each for the ENERGY and ERROR parts.
    if (state == 0) {
        fputs("Empty Empty", fp);
    } else {
        if (!WriteRecordPart(fp, "ENERGY", m_out.m_log_buf.Text(), SN, false))
            puts("index_tmp = NULL!");
        if (!WriteRecordPart(fp, "ERROR", m_out.m_errlog_buf.Text(), SN, false))
            puts("index_tmp = NULL!");
    }
    // Ends the device's line even when a part was not written.
    fputc('\n', fp);
    return EndDeviceList(CYBERPOWER_OUTPUT, fp, last, m_tm);
}

int CyberPower::WriteMIListXML(bool first, bool last, int type)
{
    FILE *fp = BeginMIList(CYBERPOWER_OUTPUT, first, m_tm);
    if (fp == nullptr)
        return 0;
    // Exactly enough for any 32-bit type: 11 characters of prefix, up to 11 for the number, the P
    // and the NUL. Type 3 gives CyberPower-3P; unlike DeviceName, other values keep their number.
    char model[24];
    snprintf(model, sizeof model, "CyberPower-%dP", type);
    WriteMIListBlock(fp, MIListBlock{SN, SN, m_cfg.m_com_port, Addr, "CyberPower", model, "0",
                                     DEVID});
    return EndMIList(m_out, CYBERPOWER_OUTPUT, fp, last, m_tm);
}
