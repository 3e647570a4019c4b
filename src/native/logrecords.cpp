// LOG records of the native family: the record identity read from the
// serial text, the micro-inverter and hybrid value tags and Status, and
// the off-line flag the ERRLOG rule reads next.
#include "native/cz655.h"

#include <cstdio>
#include <cstring>

// ---- record identity ---------------------------------------------------------

// Serial texts come from the coordinator and the white-list files; a short
// one must not be read past its NUL, so every reading starts from its length.
static size_t SerialLength(const char *sn)
{
    // The bound also covers a text with no NUL in its first SN_TEXT - 1 bytes; the length then
    // comes out as SN_TEXT - 1.
    return strnlen(sn, SN_TEXT - 1);
}

// Takes characters 5 to 8 as a hexadecimal number. A text of four characters or fewer gives 0,
// which RecordKind then treats as a single-channel model.
int CZ655::ModelCode(const char *sn)
{
    return SerialLength(sn) > 4 ? (int)ReadHex(sn + 4, 4) : 0;
}

// Reads the same four characters as ModelCode but in base ten, so "0010" is 10 here and 16 there.
// The two results are not interchangeable.
int CZ655::DecimalModel(const char *sn)
{
    return SerialLength(sn) > 4 ? (int)ReadDecimal(sn + 4, 4) : 0;
}

// Builds the number that identifies a record. Without a channel it is characters 5 to 16 read as
// twelve hexadecimal digits, at most 48 bits, hence the long long. With a channel the letter
// itself is the leading digit: the serial 0000123456789ABC gives 123456789ABC for channel 0 and
// A23456789ABC for channel A, so the two channels of one device get different numbers.
long long CZ655::DevId(const char *sn, char channel)
{
    size_t n = SerialLength(sn);
    if (channel == 0)
        return n > 4 ? ReadHex(sn + 4, 12) : 0;
    // The channel letter takes the place of character 5: "A" + characters 6..16.
    char text[13] = {channel};
    // At most eleven characters follow the letter, which leaves the last of the 13 bytes at the
    // zero set by the initializer, so the text stays terminated. A serial of five characters or
    // fewer leaves the letter alone.
    if (n > 5)
        memcpy(text + 1, sn + 5, n - 5 < 11 ? n - 5 : 11);
    return ReadHex(text, 12);
}

// Copies the serial of a device entry into out, which must have room for SN_TEXT bytes, and
// returns its length. The index is not checked here; WriteLogXML checks it before the call.
int CZ655::EntrySerial(int index, char *out) const
{
    // The precision limits how much of m_Sn is read, so the field may fill its space without a
    // terminator.
    int n = snprintf(out, SN_TEXT, "%.*s", SN_TEXT - 1, m_devices[index].m_Sn);
    return n < SN_TEXT ? n : SN_TEXT - 1;
}

// Decides how many records a device gets and which value tags they carry. The device code goes
// first, so a hybrid is recognised without a look at its serial; only below the limit does the
// model code count, where 2 is still single and 3 is dual.
int CZ655::RecordKind(int device, const char *sn)
{
    if (device > MI_DEVICE_LIMIT)
        return REC_HYBRID;
    return ModelCode(sn) > 2 ? REC_MI_DUAL : REC_MI_SINGLE;
}

// ---- micro-inverter records ----------------------------------------------------

namespace {

// Where one MI record takes its channel values from.
struct MiChannel {
    char letter;  // 0 for a single-channel record
    // The order matters, because WriteLogXML fills the struct by position. The values are raw
    // counts: eac_h in 100 kWh, eac_l in 0.01 kWh, pac and ppv in 0.1 W, vpv in 0.1 V and ipv in
    // 0.01 A.
    int eac_h, eac_l, pac, vpv, ipv, ppv;
};

// E: the first error word when it is set, else the second; a visit with a
// failed read consults neither.
int MiErrorCode(const MiPowerInfo &p, int loopflag)
{
    // The power block is overwritten only by a read that succeeded, so after a failed one it can
    // still hold the error words of an earlier visit.
    if (loopflag != 0)
        return 0;
    return p.Error_Code1 != 0 ? p.Error_Code1 : p.Error_Code2;
}

// The MI value tags; the single-precision divisions and the double-precision
// products follow the register units. Returns 0 when something did not fit.
int AppendMiValues(RecordBuffer &b, const MiPowerInfo &p, const MiChannel &ch, int fwver, int e)
{
    // One flag gathers the result of every append. A failure does not stop the later ones; the
    // caller hands the flag on to EndRecord, which closes the record.
    int ok = 1;
    // The energy is split over two registers: a high word of 12 and a low word of 345 make 1200 +
    // 3.45 = 1203.45 kWh, printed as 1203.450.
    double kwh = ch.eac_h * 100.0 + ch.eac_l * 0.01;
    ok &= b.Appendf("<Inv_Temp>%03.1f</Inv_Temp>", p.Temperature / 10.0f);
    ok &= b.Appendf("<total_KWH>%05.3f</total_KWH>", kwh);
    // Power is counted in 0.1 W and printed in kW, so 2500 counts become 0.250. The DC power below
    // uses the same scale.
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
    // The single-channel record can use the measured total current, counted in mA: 1043 gives
    // 1.043. The power block has no current per channel, so a dual record has to derive it.
    if (ch.letter == 0) {
        ok &= b.Appendf("<aci_A>%05.3f</aci_A><ac_current>%05.3f</ac_current>",
                        p.Total_Iac / 1000.0f, p.Total_Iac / 1000.0f);
    } else if (p.Vac == 0) {
        // With no grid voltage the quotient below would be infinite or not a number, fail its
        // limit and drop both tags. This branch keeps them in the record with a plain 0.
        ok &= b.Append("<aci_A>0</aci_A><ac_current>0</ac_current>");
    } else {
        // A channel's current from its power over the grid voltage (0.1 W
        // over 0.1 V); an implausible quotient is left out.
        float q = (float)ch.pac / (float)p.Vac;
        // Both counts are tenths, so the scales cancel out and the quotient is in amperes: 2500
        // over 2400 is 250 W over 240 V, printed as 1.042.
        if (q < 10000.0f)
            ok &= b.Appendf("<aci_A>%05.3f</aci_A><ac_current>%05.3f</ac_current>", q, q);
    }
    ok &= b.Appendf("<frequency>%04.2f</frequency>", p.Fac / 100.0f);
    ok &= b.Appendf("<Ver_MI>%d</Ver_MI><Error_Code>%d</Error_Code>", fwver, e);
    return ok;
}

// ---- hybrid inverter records ------------------------------------------------------

// The hybrid value tags before the Status tag. The limits leave out values
// that cannot be real (a register the inverter leaves at its largest).
int AppendHybridValues(RecordBuffer &b, const HybridRTInfo &r)
{
    int ok = 1;
    // Hybrid power registers count whole watts, unlike the 0.1 W of the micro-inverters, so 3250
    // becomes 3.250 kW after a division by 1000.
    ok &= b.Appendf("<dc_power>%05.3f</dc_power>", r.PV_Total_Power / 1000.0f);
    ok &= b.Appendf("<dc_power_1>%05.3f</dc_power_1>", r.PV1_Power / 1000.0f);
    ok &= b.Appendf("<dc_power_2>%05.3f</dc_power_2>", r.PV2_Power / 1000.0f);
    // The PV voltages are whole volts and are printed without a division. A value of 10000 or more
    // leaves its tag out, but the rest of the record is still written.
    if (r.PV1_Voltage < 10000)
        ok &= b.Appendf("<dcv_1>%d</dcv_1>", r.PV1_Voltage);
    if (r.PV2_Voltage < 10000)
        ok &= b.Appendf("<dcv_2>%d</dcv_2>", r.PV2_Voltage);
    int sum = r.PV1_Voltage + r.PV2_Voltage;
    // The voltage printed is the mean of both inputs: 310 and 325 add up to 635 and give 317.5.
    // The limit is twice that of one input, so a register at 65535 also removes the mean.
    if (sum < 20000)
        ok &= b.Appendf("<dc_voltage>%03.1f</dc_voltage>", sum / 2.0f);
    ok &= b.Appendf("<dci_1>%04.2f</dci_1>", r.PV1_Current / 100.0f);
    ok &= b.Appendf("<dci_2>%04.2f</dci_2>", r.PV2_Current / 100.0f);
    // The plain sum of the counts.
    ok &= b.Appendf("<dc_current>%d</dc_current>", r.PV1_Current + r.PV2_Current);
    ok &= b.Appendf("<ac_power_A>%05.3f</ac_power_A><ac_power>%05.3f</ac_power>",
                    r.Load_Power / 1000.0f, r.Load_Power / 1000.0f);
    if (r.Load_Voltage < 10000)
        ok &= b.Appendf("<acv_AN>%d</acv_AN><ac_voltage>%d</ac_voltage>", r.Load_Voltage,
                        r.Load_Voltage);
    ok &= b.Appendf("<aci_A>%04.2f</aci_A><ac_current>%04.2f</ac_current>",
                    r.Load_Current / 100.0f, r.Load_Current / 100.0f);
    // The energy totals of the hybrid use the same split as the MI ones, 100 kWh per high count
    // and 0.01 kWh per low count, here and in the four totals further down.
    ok &= b.Appendf("<total_KWH>%04.2f</total_KWH>",
                    r.PV_Total_EnergyH * 100.0 + r.PV_Total_EnergyL * 0.01);
    if (r.Battery_SOC < 10000)
        ok &= b.Appendf("<soc>%d</soc>", r.Battery_SOC);
    ok &= b.Appendf("<Inv_Temp>%03.1f</Inv_Temp>", r.Inv_Temp / 10.0f);
    ok &= b.Appendf("<PV1_Temp>%03.1f</PV1_Temp>", r.PV1_Temp / 10.0f);
    ok &= b.Appendf("<PV2_Temp>%03.1f</PV2_Temp>", r.PV2_Temp / 10.0f);
    ok &= b.Appendf("<DD_Temp>%03.1f</DD_Temp>", r.DD_Temp / 10.0f);
    ok &= b.Appendf("<VGrid_A>%d</VGrid_A>", r.Grid_Voltage);
    ok &= b.Appendf("<IGrid_A>%04.2f</IGrid_A>", r.Grid_Current / 100.0f);
    ok &= b.Appendf("<PGrid_A>%05.3f</PGrid_A>", r.Grid_Power / 1000.0f);
    ok &= b.Appendf("<VBattery>%03.1f</VBattery>", r.Battery_Voltage / 10.0f);
    ok &= b.Appendf("<IBattery>%03.1f</IBattery>", r.Battery_Current / 10.0f);
    ok &= b.Appendf("<PBattery>%05.3f</PBattery>", r.PBat / 1000.0f);
    ok &= b.Appendf("<Vbus>%03.1f</Vbus>", r.Bus_Voltage / 10.0f);
    ok &= b.Appendf("<Ibus>%03.1f</Ibus>", r.Bus_Current / 10.0f);
    ok &= b.Appendf("<Pbat_Total>%04.2f</Pbat_Total>",
                    r.Bat_Total_EnergyH * 100.0 + r.Bat_Total_EnergyL * 0.01);
    ok &= b.Appendf("<Pload_Total>%04.2f</Pload_Total>",
                    r.Load_Total_EnergyH * 100.0 + r.Load_Total_EnergyL * 0.01);
    ok &= b.Appendf("<GridFeed_Total>%04.2f</GridFeed_Total>",
                    r.GridFeed_TotalH * 100.0 + r.GridFeed_TotalL * 0.01);
    ok &= b.Appendf("<GridCharge_Total>%04.2f</GridCharge_Total>",
                    r.GridCharge_TotalH * 100.0 + r.GridCharge_TotalL * 0.01);
    ok &= b.Appendf("<ExtPower>%05.3f</ExtPower>", r.External_Power / 10.0f);
    ok &= b.Appendf("<Sys_State>%d</Sys_State>", r.Sys_State);
    // The 32-bit icon word: with bit 31 set it does not fit an int.
    long long icon = (long long)(r.Hybrid_IconH & 0xFFFF) * 65536 + (r.Hybrid_IconL & 0xFFFF);
    // The long long needs the %lld format. A high word of 0x8000 with a low word of 0 gives
    // 2147483648, one more than a 32-bit int can hold.
    ok &= b.Appendf("<Hybrid_Icon>%lld</Hybrid_Icon>", icon);
    ok &= b.Appendf("<Error_Code>%d</Error_Code>", r.Error_Code);
    // Hybrid frequencies count 0.1 Hz, so 600 prints as 60.0; the MI register counts 0.01 Hz. The
    // inverter's own frequency and that of the grid are tested separately, so one can be missing
    // without the other.
    if (r.Invert_Frequency < 10000)
        ok &= b.Appendf("<Inverterfrequency>%03.1f</Inverterfrequency>",
                        r.Invert_Frequency / 10.0f);
    if (r.Grid_Frequency < 10000)
        ok &= b.Appendf("<frequency>%03.1f</frequency>", r.Grid_Frequency / 10.0f);
    return ok;
}

// The hybrid value tags after the Status tag: battery and settings.
int AppendHybridSettings(RecordBuffer &b, const HybridBMSInfo &m, const HybridRSInfo &rs,
                         const HybridRRSInfo &rrs, const HybridIDData &id)
{
    int ok = 1;
    // The battery's own readings count hundredths, so 5230 gives 52.30, while the inverter's
    // VBattery and IBattery tags count tenths.
    ok &= b.Appendf("<BMS_Voltage>%04.2f</BMS_Voltage>", m.Voltage / 100.0f);
    ok &= b.Appendf("<BMS_Current>%04.2f</BMS_Current>", m.Current / 100.0f);
    ok &= b.Appendf("<BMS_SOC>%d</BMS_SOC>", m.SOC);
    ok &= b.Appendf("<BMS_Max_Temp>%d</BMS_Max_Temp>", m.MaxTemperature);
    ok &= b.Appendf("<BMS_CycleCount>%d</BMS_CycleCount>", m.Cycle_Count);
    ok &= b.Appendf("<BMS_Status>%d</BMS_Status>", m.Status);
    ok &= b.Appendf("<BMS_Error>%d</BMS_Error>", m.Error);
    ok &= b.Appendf("<BMS_ModuleNo>%d</BMS_ModuleNo>", m.Module_Number);
    ok &= b.Appendf("<BMS_Info>%d</BMS_Info>", m.BMS_Info);
    // The cell voltages are in mV and are printed in volts with all three decimals: 3312 gives
    // 3.312.
    ok &= b.Appendf("<BMS_MaxCell>%05.3f</BMS_MaxCell>", m.BMS_Max_Cell / 1000.0f);
    ok &= b.Appendf("<BMS_MinCell>%05.3f</BMS_MinCell>", m.BMS_Min_Cell / 1000.0f);
    ok &= b.Appendf("<BMS_BaudRate>%d</BMS_BaudRate>", m.BMS_BaudRate);
    ok &= b.Appendf("<InverterMode>%d</InverterMode>", rs.Mode);
    ok &= b.Appendf("<StarHour>%d</StarHour><StarMin>%d</StarMin>", rs.StarHour, rs.StarMin);
    ok &= b.Appendf("<EndHour>%d</EndHour><EndMin>%d</EndMin>", rs.EndHour, rs.EndMin);
    ok &= b.Appendf("<Multi_Module>%d</Multi_Module>", rs.Multi_Module_Setting);
    ok &= b.Appendf("<Battery_Type>%d</Battery_Type>", rs.Battery_Type);
    // This is the configured battery current from the settings block, not the measured one, which
    // goes out as IBattery.
    ok &= b.Appendf("<ChargeCurrent>%d</ChargeCurrent>", rs.Battery_Current);
    ok &= b.Appendf("<BatShutdownVolt>%03.1f</BatShutdownVolt>",
                    rs.Battery_Shutdown_Voltage / 10.0f);
    ok &= b.Appendf("<BatFloatingVolt>%03.1f</BatFloatingVolt>",
                    rs.Battery_Floating_Voltage / 10.0f);
    ok &= b.Appendf("<BatReservePercent>%d</BatReservePercent>", rs.Battery_Reserve_Percentage);
    ok &= b.Appendf("<Q_Value>%d</Q_Value>", rrs.Volt_VAr_QV);
    ok &= b.Appendf("<StartFrequency>%03.1f</StartFrequency>", rs.Start_Frequency / 10.0f);
    ok &= b.Appendf("<EndFrequency>%03.1f</EndFrequency>", rs.End_Frequency / 10.0f);
    // The power settings are divided by 10, not by 1000 as the measured powers are: a raw 500
    // prints as 50.000.
    ok &= b.Appendf("<FeedInPower>%05.3f</FeedInPower>", rs.Feed_in_Power / 10.0f);
    ok &= b.Appendf("<Grid_Voltage>%d</Grid_Voltage>", id.Grid_Voltage);
    ok &= b.Appendf("<Model>%d</Model><HWver>%d</HWver>", id.Model, id.HW_Ver);
    ok &= b.Appendf("<Product_Y>%04d</Product_Y><Product_M>%02d</Product_M>", id.Year, id.Month);
    ok &= b.Appendf("<Product_D>%02d</Product_D>", id.Date);
    // The tag names do not follow the field names: Ver_HW carries Inverter_Ver and Ver_FW carries
    // DD_Ver, while HW_Ver went out as HWver above.
    ok &= b.Appendf("<Ver_HW>%d</Ver_HW><Ver_FW>%d</Ver_FW>", id.Inverter_Ver, id.DD_Ver);
    ok &= b.Appendf("<Ver_EE>%d</Ver_EE><DisplayVer>%d</DisplayVer>", id.EEPROM_Ver,
                    id.Display_Ver);
    ok &= b.Appendf("<SystemFlag>%d</SystemFlag><Rule_Flag>%d</Rule_Flag>", id.Flags1, id.Flags2);
    ok &= b.Appendf("<ChargeSetting>%d</ChargeSetting>", rrs.Charge);
    ok &= b.Appendf("<ChargePower>%05.3f</ChargePower>", rrs.Charge_Power / 10.0f);
    ok &= b.Appendf("<DischargePower>%05.3f</DischargePower>", rrs.Discharge_Power / 10.0f);
    ok &= b.Appendf("<RampRate>%d</RampRate>", rrs.Ramp_Rate_Percentage);
    ok &= b.Appendf("<Degree>%d</Degree>", rrs.Degree_Lead_Lag);
    ok &= b.Appendf("<AC_Coupling_Power>%d</AC_Coupling_Power>", rrs.AC_Coupling_Power);
    ok &= b.Appendf("<PeakShavingPower>%05.3f</PeakShavingPower>",
                    rs.Peak_Shaving_Power / 10.0f);
    return ok;
}

}  // namespace

// Tests the current error code and five recorded error words of the real-time block. Only
// Error_Code has a tag of its own, so a record can show Status 2 next to an Error_Code of 0.
bool CZ655::HybridErrorWordSet() const
{
    const HybridRTInfo &r = m_hy_rt;
    return r.Error_Code != 0 || r.PV_Inv_Error_COD1_Record != 0 ||
           r.PV_Inv_Error_COD2_Record != 0 || r.PV_Inv_Error_COD3_Record != 0 ||
           r.DD_Error_COD_Record != 0 || r.DD_Error_COD2_Record != 0;
}

// Writes the LOG records of one device into the log buffer: one for a hybrid or a single-channel
// micro-inverter, two for a dual one. The values come from the shared data blocks and m_loopflag,
// so the reads of this same device must have run just before. It returns 0 only for an index out
// of range; a record that did not fit is left to EndRecord and still gives 1.
int CZ655::WriteLogXML(int index)
{
    if (index < 0 || index >= DEVICE_COUNT)
        return 0;
    SaveLog("DataLogger WriteLogXML() : run", m_tm);
    puts("==================== Set Log XML start ====================");

    const DeviceRecord &dev = m_devices[index];
    char sn[SN_TEXT];
    EntrySerial(index, sn);
    // An empty serial has no second character, and a step of one would land behind its terminator,
    // so tail then points at the empty text itself.
    const char *tail = sn[0] != '\0' ? sn + 1 : sn;  // characters 2 to 16
    const MiPowerInfo &p = m_mi_power;

    int kind = RecordKind(dev.m_Device, sn);
    // Taken once, so that both records of a dual device carry the same time.
    const struct tm cycle = CycleTime();
    RecordBuffer &buf = m_out.m_log_buf;
    if (kind == REC_HYBRID) {
        // The value tags only when all six reads answered; the error words
        // decide the Status whatever failed.
        size_t mark = buf.Mark();
        int ok = AppendRecordStart(buf, {DevId(sn, 0), 0, sn}, cycle);
        if (m_loopflag == 0)
            ok &= AppendHybridValues(buf, m_hy_rt);
        // An error word wins over failed reads. Then only a visit in which all reads failed counts
        // as off-line; with two failed reads the record gets Status 0 but no value tags. The error
        // branch leaves m_offline as the previous record set it.
        if (HybridErrorWordSet()) {
            ok &= buf.Append("<Status>2</Status>");
        } else if (m_loopflag == HYBRID_READS) {
            ok &= buf.Append("<Status>1</Status>");
            m_offline = 1;
        } else {
            ok &= buf.Append("<Status>0</Status>");
            m_offline = 0;
        }
        // The settings follow the Status tag, which is why the hybrid values are split over two
        // functions.
        if (m_loopflag == 0)
            ok &= AppendHybridSettings(buf, m_hy_bms, m_hy_rs, m_hy_rrs, m_hy_id);
        EndRecord(buf, mark, ok, "LOG", "DataLogger WriteLogXML()", sn, m_tm);
    } else {
        MiChannel channels[2];
        int count;
        if (kind == REC_MI_SINGLE) {
            // A single-channel record combines registers: the energy of the Ch2 pair, the total AC
            // power and the DC values of Ch1. Letter 0 also selects the full serial and the
            // measured current.
            channels[0] = {0, p.Ch2_EacH, p.Ch2_EacL, p.Total_Pac, p.Ch1_Vpv, p.Ch1_Ipv, p.Ch1_Ppv};
            count = 1;
        } else {
            channels[0] = {'A', p.Ch1_EacH, p.Ch1_EacL, p.Ch1_Pac, p.Ch1_Vpv, p.Ch1_Ipv, p.Ch1_Ppv};
            channels[1] = {'B', p.Ch2_EacH, p.Ch2_EacL, p.Ch2_Pac, p.Ch2_Vpv, p.Ch2_Ipv, p.Ch2_Ppv};
            count = 2;
        }
        // The error words belong to the whole device, so both records of a dual one get the same
        // code and the same Status.
        int e = MiErrorCode(p, m_loopflag);
        for (int c = 0; c < count; ++c) {
            const MiChannel &ch = channels[c];
            size_t mark = buf.Mark();
            // A channel record's sn is its letter and characters 2 to 16.
            int ok = AppendRecordStart(buf, {DevId(sn, ch.letter), ch.letter, ch.letter ? tail : sn},
                                       cycle);
            if (m_loopflag == 0)
                ok &= AppendMiValues(buf, p, ch, dev.m_FWVer, e);
            // The code can be nonzero only after a good read, so this branch never hides an
            // off-line device. Like the hybrid one, it does not touch m_offline.
            if (e != 0) {
                ok &= buf.Append("<Status>2</Status>");
            } else if (m_loopflag == 1) {
                ok &= buf.Append("<Status>1</Status>");
                m_offline = 1;
            } else {
                ok &= buf.Append("<Status>0</Status>");
                m_offline = 0;
            }
            // Each channel record has its own mark and flag, so each one is closed separately.
            EndRecord(buf, mark, ok, "LOG", "DataLogger WriteLogXML()", sn, m_tm);
        }
    }
    puts("===================== Set Log XML end =====================");
    return 1;
}
