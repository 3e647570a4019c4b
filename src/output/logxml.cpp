// LOG records of the native family: the record identity read from the
// serial text, the micro-inverter value tags and Status, the off-line flag
// the ERRLOG rule reads next, and the LOG slot file.
#include "native/cz655.h"

#include <cstdio>
#include <cstring>

// ---- record identity ---------------------------------------------------------

// Serial texts come from the coordinator and the white-list files; a short
// one must not be read past its NUL, so every reading starts from its length.
static size_t SerialLength(const char *sn)
{
    return strnlen(sn, SN_TEXT - 1);
}

int CZ655::ModelCode(const char *sn)
{
    return SerialLength(sn) > 4 ? (int)ReadHex(sn + 4, 4) : 0;
}

int CZ655::DecimalModel(const char *sn)
{
    return SerialLength(sn) > 4 ? (int)ReadDecimal(sn + 4, 4) : 0;
}

long long CZ655::DevId(const char *sn, char channel)
{
    size_t n = SerialLength(sn);
    if (channel == 0)
        return n > 4 ? ReadHex(sn + 4, 12) : 0;
    // The channel letter takes the place of character 5: "A" + characters 6..16.
    char text[13] = {channel};
    if (n > 5)
        memcpy(text + 1, sn + 5, n - 5 < 11 ? n - 5 : 11);
    return ReadHex(text, 12);
}

int CZ655::EntrySerial(int index, char *out) const
{
    int n = snprintf(out, SN_TEXT, "%.*s", SN_TEXT - 1, m_devices[index].m_Sn);
    return n < SN_TEXT ? n : SN_TEXT - 1;
}

int CZ655::RecordKind(int device, const char *sn)
{
    if (device > MI_DEVICE_LIMIT)
        return REC_HYBRID;
    return ModelCode(sn) > 2 ? REC_MI_DUAL : REC_MI_SINGLE;
}

// ---- LOG slot file -------------------------------------------------------------

int CZ655::SetLogXML()
{
    SlotPath(m_log_file, m_paths.m_log_path, m_cycle_hour, m_cycle_min);
    return 1;
}

int CZ655::SaveLogXML(bool first, bool last)
{
    static const SaveRule RULE = {
        SLOT_LOG, "DataLogger SaveLogXML()",
        "==== SaveLogXML file size = %d, too small, don't copy file to storage ====\n",
        NATIVE_ROOTS.usb_root,
    };
    return SaveSlotFile(RULE, &m_log_buf, m_log_file, m_paths.m_sys_flags, first, last, m_tm);
}

// ---- micro-inverter records ----------------------------------------------------

namespace {

// Where one MI record takes its channel values from.
struct MiChannel {
    char letter;  // 0 for a single-channel record
    int eac_h, eac_l, pac, vpv, ipv, ppv;
};

// E: the first error word when it is set, else the second; a visit with a
// failed read consults neither.
int MiErrorCode(const MiPowerInfo &p, int loopflag)
{
    if (loopflag != 0)
        return 0;
    return p.Error_Code1 != 0 ? p.Error_Code1 : p.Error_Code2;
}

// The MI value tags; the single-precision divisions and the double-precision
// products follow the register units. Returns 0 when something did not fit.
int AppendMiValues(RecordBuffer &b, const MiPowerInfo &p, const MiChannel &ch, int fwver, int e)
{
    int ok = 1;
    double kwh = ch.eac_h * 100.0 + ch.eac_l * 0.01;
    ok &= b.Appendf("<Inv_Temp>%03.1f</Inv_Temp>", p.Temperature / 10.0f);
    ok &= b.Appendf("<total_KWH>%05.3f</total_KWH>", kwh);
    ok &= b.Appendf("<ac_power_A>%05.3f</ac_power_A><ac_power>%05.3f</ac_power>",
                    ch.pac / 10000.0f, ch.pac / 10000.0f);
    ok &= b.Appendf("<dcv_1>%03.1f</dcv_1><dc_voltage>%03.1f</dc_voltage>", ch.vpv * 0.1,
                    ch.vpv * 0.1);
    ok &= b.Appendf("<dci_1>%04.2f</dci_1><dc_current>%04.2f</dc_current>", ch.ipv / 100.0f,
                    ch.ipv / 100.0f);
    ok &= b.Appendf("<dc_power>%05.3f</dc_power><dc_power_1>%05.3f</dc_power_1>",
                    ch.ppv / 10000.0f, ch.ppv / 10000.0f);
    ok &= b.Appendf("<acv_AN>%03.1f</acv_AN><ac_voltage>%03.1f</ac_voltage>", p.Vac / 10.0f,
                    p.Vac / 10.0f);
    if (ch.letter == 0) {
        ok &= b.Appendf("<aci_A>%05.3f</aci_A><ac_current>%05.3f</ac_current>",
                        p.Total_Iac / 1000.0f, p.Total_Iac / 1000.0f);
    } else if (p.Vac == 0) {
        ok &= b.Append("<aci_A>0</aci_A><ac_current>0</ac_current>");
    } else {
        // A channel's current from its power over the grid voltage (0.1 W
        // over 0.1 V); an implausible quotient is left out.
        float q = (float)ch.pac / (float)p.Vac;
        if (q < 10000.0f)
            ok &= b.Appendf("<aci_A>%05.3f</aci_A><ac_current>%05.3f</ac_current>", q, q);
    }
    ok &= b.Appendf("<frequency>%04.2f</frequency>", p.Fac / 100.0f);
    ok &= b.Appendf("<Ver_MI>%d</Ver_MI><Error_Code>%d</Error_Code>", fwver, e);
    return ok;
}

}  // namespace

int CZ655::WriteLogXML(int index)
{
    if (index < 0 || index >= DEVICE_COUNT)
        return 0;
    SaveLog("DataLogger WriteLogXML() : run", m_tm);
    puts("==================== Set Log XML start ====================");

    const DeviceRecord &dev = m_devices[index];
    char sn[SN_TEXT];
    EntrySerial(index, sn);
    const char *tail = sn[0] != '\0' ? sn + 1 : sn;  // characters 2 to 16
    const MiPowerInfo &p = m_mi_power;

    int kind = RecordKind(dev.m_Device, sn);
    // Hybrid inverters get their records with the hybrid register blocks.
    if (kind != REC_HYBRID) {
        MiChannel channels[2];
        int count;
        if (kind == REC_MI_SINGLE) {
            channels[0] = {0, p.Ch2_EacH, p.Ch2_EacL, p.Total_Pac, p.Ch1_Vpv, p.Ch1_Ipv, p.Ch1_Ppv};
            count = 1;
        } else {
            channels[0] = {'A', p.Ch1_EacH, p.Ch1_EacL, p.Ch1_Pac, p.Ch1_Vpv, p.Ch1_Ipv, p.Ch1_Ppv};
            channels[1] = {'B', p.Ch2_EacH, p.Ch2_EacL, p.Ch2_Pac, p.Ch2_Vpv, p.Ch2_Ipv, p.Ch2_Ppv};
            count = 2;
        }
        int e = MiErrorCode(p, m_loopflag);
        for (int c = 0; c < count; ++c) {
            const MiChannel &ch = channels[c];
            size_t mark = m_log_buf.Mark();
            int ok;
            if (ch.letter == 0)
                ok = m_log_buf.Appendf("<record dev_id=\"%lld\" date=\"%04d-%02d-%02d %02d:%02d:00\" sn=\"%s\">",
                                       DevId(sn, 0), m_cycle_year + 1900, m_cycle_mon + 1,
                                       m_cycle_day, m_cycle_hour, m_cycle_min, sn);
            else
                ok = m_log_buf.Appendf("<record dev_id=\"%lld\" date=\"%04d-%02d-%02d %02d:%02d:00\" sn=\"%c%s\">",
                                       DevId(sn, ch.letter), m_cycle_year + 1900,
                                       m_cycle_mon + 1, m_cycle_day, m_cycle_hour, m_cycle_min,
                                       ch.letter, tail);
            if (m_loopflag == 0)
                ok &= AppendMiValues(m_log_buf, p, ch, dev.m_FWVer, e);
            if (e != 0) {
                ok &= m_log_buf.Append("<Status>2</Status>");
            } else if (m_loopflag == 1) {
                ok &= m_log_buf.Append("<Status>1</Status>");
                m_offline = 1;
            } else {
                ok &= m_log_buf.Append("<Status>0</Status>");
                m_offline = 0;
            }
            ok &= m_log_buf.Append("</record>");
            if (!ok) {
                // Cannot happen with the buffer sized for a full table; a
                // cut record would spoil the whole slot file.
                m_log_buf.Rewind(mark);
                printf("LOG buffer full, record of %s dropped\n", sn);
                SaveLogf(m_tm, "DataLogger WriteLogXML() : buffer full, %s dropped", sn);
            }
        }
    }
    puts("===================== Set Log XML end =====================");
    return 1;
}
