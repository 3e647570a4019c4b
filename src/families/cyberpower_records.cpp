// The CyberPower family's records and lists: its storage root, LOG and
// ERRLOG records, its part of the slot files, the device list and the MIList.
#include "families/cyberpower.h"

#include <cstring>

static const char CP_USB_ROOT[] = "/tmp/run/mountd/sda1";

static void PrintCyberPowerPaths(const StoragePaths &p)
{
    printf("m_xml_path = %s\n", p.m_xml_path);
    printf("m_log_path = %s\n", p.m_log_path);
    printf("m_errlog_path = %s\n", p.m_errlog_path);
    printf("m_env_path    = %s\n", p.m_env_path);
    printf("m_bms_path = %s\n", p.m_bms_path);
    printf("m_syslog_path = %s\n", p.m_syslog_path);
}

const StorageRoots CYBERPOWER_ROOTS = {CP_USB_ROOT, CP_USB_ROOT, false, PrintCyberPowerPaths};

static const char TOO_SMALL[] = "==== file size = %d, too small, don't copy file to storage ====\n";

int CyberPower::SetPath()
{
    return ::SetPath(m_paths, CYBERPOWER_ROOTS, m_tm);
}

int CyberPower::SetLogXML()
{
    SlotPath(m_log_file, m_paths.m_log_path, m_tm->tm_hour, m_tm->tm_min);
    printf("log path = %s\n", m_log_file);
    return 1;
}

int CyberPower::SetErrorLogXML()
{
    SlotPath(m_errlog_file, m_paths.m_errlog_path, m_tm->tm_hour, m_tm->tm_min);
    printf("errlog path = %s\n", m_errlog_file);
    return 1;
}

int CyberPower::SetEnvXML()
{
    SlotPath(m_env_file, m_paths.m_env_path, m_tm->tm_hour, m_tm->tm_min);
    printf("env path = %s\n", m_env_file);
    return 1;
}

// The start tag of the device's LOG and ERRLOG records.
static int AppendStartTag(RecordBuffer &buf, int devid, const struct tm *t, const char *sn)
{
    return buf.Appendf("<record dev_id=\"%d\" date=\"%04d-%02d-%02d %02d:%02d:00\" sn=\"%s\">",
                       devid, t->tm_year + 1900, t->tm_mon + 1, t->tm_mday, t->tm_hour,
                       t->tm_min, sn);
}

int CyberPower::WriteLogXML()
{
    SaveLog("CyberPower WriteLogXML() : run", m_tm);
    puts("==================== Set Log XML start ====================");
    const CyberPowerInfo &p = m_power;
    int e = m_fail_count == 0 ? ErrorCode() : 0;
    size_t mark = m_log_buf.Mark();
    int ok = AppendStartTag(m_log_buf, DEVID, m_tm, SN);
    if (m_fail_count == 0) {
        // The 32-bit Wh counts in double: float would lose their last digits.
        ok = ok &&
             m_log_buf.Appendf("<daily_KWH>%05.3f</daily_KWH><total_KWH>%05.3f</total_KWH>",
                               p.Today_kWh / 1000.0, p.System_Life_kWh / 1000.0) &&
             m_log_buf.Appendf("<dcv_1>%03.1f</dcv_1><dc_voltage>%03.1f</dc_voltage>",
                               p.Input1_Volt / 10.0f, p.Input1_Volt / 10.0f) &&
             m_log_buf.Appendf("<dci_1>%04.2f</dci_1><dc_current>%04.2f</dc_current>",
                               p.Input1_Curr / 100.0f, p.Input1_Curr / 100.0f) &&
             m_log_buf.Appendf("<dc_power_1>%05.3f</dc_power_1><dc_power>%05.3f</dc_power>",
                               p.Input1_Watt / 1000.0f, p.Input1_Watt / 1000.0f) &&
             m_log_buf.Appendf("<acv_AN>%03.1f</acv_AN><ac_voltage>%03.1f</ac_voltage>",
                               p.AC_Volt / 10.0f, p.AC_Volt / 10.0f) &&
             m_log_buf.Appendf("<aci_A>%04.2f</aci_A><ac_current>%04.2f</ac_current>",
                               p.AC_Curr / 100.0f, p.AC_Curr / 100.0f) &&
             m_log_buf.Appendf("<ac_power_A>%05.3f</ac_power_A><ac_power>%05.3f</ac_power>",
                               p.AC_Watt / 1000.0f, p.AC_Watt / 1000.0f) &&
             m_log_buf.Appendf("<frequency>%04.2f</frequency><Error_Code>%d</Error_Code>",
                               p.AC_Freq / 100.0f, e);
    }
    int status = e != 0 ? 2 : m_fail_count == 3 ? 1 : 0;
    ok = ok && m_log_buf.Appendf("<Status>%d</Status></record>", status);
    if (!ok) {
        m_log_buf.Rewind(mark);
        SaveLog("CyberPower WriteLogXML() : record does not fit", m_tm);
    }
    puts("===================== Set Log XML end =====================");
    return 1;
}

int CyberPower::WriteErrorLogXML()
{
    SaveLog("CyberPower WriteErrorLogXML() : run", m_tm);
    puts("==================== Set Error Log XML start ====================");
    size_t mark = m_errlog_buf.Mark();
    int ok = AppendStartTag(m_errlog_buf, DEVID, m_tm, SN);
    for (const CyberPowerFlag &f : CP_FLAGS) {
        if (ok && ((EventWord(m_events, f.word) >> f.bit) & 1))
            ok = m_errlog_buf.Appendf("<code>CP_%.3s</code>", f.name);
    }
    if (ok && IsReportTime(m_paths.m_sys_flags, m_tm->tm_hour, m_tm->tm_min))
        ok = AppendSystemCodes(m_errlog_buf, m_paths.m_sys_flags);
    ok = ok && m_errlog_buf.Append("</record>");
    if (!ok) {
        m_errlog_buf.Rewind(mark);
        SaveLog("CyberPower WriteErrorLogXML() : record does not fit", m_tm);
    }
    puts("===================== Set Error Log XML end =====================");
    return 1;
}

int CyberPower::SaveLogXML(bool first, bool last)
{
    static const SaveRule RULE = {SLOT_LOG, "CyberPower SaveLogXML()", TOO_SMALL, CP_USB_ROOT};
    return SaveSlotFile(RULE, &m_log_buf, m_log_file, m_paths.m_sys_flags, first, last, m_tm);
}

int CyberPower::SaveErrorLogXML(bool first, bool last)
{
    static const SaveRule RULE = {SLOT_ERRLOG, "CyberPower SaveErrorLogXML()", TOO_SMALL,
                                  CP_USB_ROOT};
    return SaveSlotFile(RULE, &m_errlog_buf, m_errlog_file, m_paths.m_sys_flags, first, last,
                        m_tm);
}

int CyberPower::SaveEnvXML(bool first, bool last)
{
    static const SaveRule RULE = {SLOT_ENV, "CyberPower SaveEnvXML()", TOO_SMALL, CP_USB_ROOT};
    return SaveSlotFile(RULE, nullptr, m_env_file, m_paths.m_sys_flags, first, last, m_tm);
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
    puts("#### CyberPower SaveDeviceList Start ####");
    FILE *fp = OpenDeviceListStaging(first);
    if (fp == nullptr) {
        puts("#### SaveDeviceList open file Fail ####");
        SaveLog("CyberPower SaveDeviceList() : fopen fail", m_tm);
        return 0;
    }
    int state = m_fail_count == 3 ? 0 : 1;
    fprintf(fp, "%03d <SN>%s</SN> <STATE>%d</STATE> <DEVICE>%s</DEVICE> ", Addr, SN, state,
            DeviceName(type));
    if (state == 0) {
        fputs("Empty Empty", fp);
    } else {
        if (!WriteRecordPart(fp, "ENERGY", m_log_buf.Text(), SN, false))
            puts("index_tmp = NULL!");
        if (!WriteRecordPart(fp, "ERROR", m_errlog_buf.Text(), SN, false))
            puts("index_tmp = NULL!");
    }
    fputc('\n', fp);
    if (const char *failed = CloseDeviceListStaging(fp, last)) {
        printf("#### SaveDeviceList write %s Fail ####\n", failed);
        SaveLogf(m_tm, "CyberPower SaveDeviceList() : write %s Fail", failed);
        return 0;
    }
    puts("#### SaveDeviceList OK ####");
    SaveLog("CyberPower SaveDeviceList() : OK", m_tm);
    return 1;
}

int CyberPower::WriteMIListXML(bool first, bool last, int type)
{
    FILE *fp = OpenMIListStaging(
        first, "CyberPower",
        "==================== CyberPower Set MIList XML start ====================", m_tm);
    if (fp == nullptr)
        return 0;
    fputs("\t<record>\n", fp);
    fprintf(fp, "\t\t<sn>%s</sn>\n", SN);
    fprintf(fp, "\t\t<OriSn>%s</OriSn>\n", SN);
    fprintf(fp, "\t\t<port>COM%d</port>\n", m_cfg.m_com_port);
    fprintf(fp, "\t\t<slaveId>%d</slaveId>\n", Addr);
    fputs("\t\t<Manufacturer>CyberPower</Manufacturer>\n", fp);
    fprintf(fp, "\t\t<Model>CyberPower-%dP</Model>\n", type);
    fputs("\t\t<OtherType>0</OtherType>\n", fp);
    fprintf(fp, "\t\t<dev_id>%d</dev_id>\n", DEVID);
    fputs("\t</record>\n", fp);
    return CloseMIListStaging(fp, last, m_milist_size, "CyberPower", m_tm);
}
