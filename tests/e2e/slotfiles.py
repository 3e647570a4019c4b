"""Slot-file scenarios: a generation-2 plant of micro-inverters and hybrid
inverters behind the simulated coordinator, and an independent reference
of what the daemon must write for it: the LOG and ERRLOG records of a
micro-inverter and of a hybrid inverter, the BMS rows, the framing of a
slot file, the device-list lines and the MIList.

The reference is computed from the simulator's own register values (its
register builders for the maker's devices), never from the daemon's
output."""
import os
import struct
import sys

from harness import SOURCE_DIR, epoch, native_plant, start_plant, white_list_text

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "plantsim"))
import coordinator  # noqa: E402  (the simulator's register maps)
import hybrid  # noqa: E402
from rtu import crc16, with_crc  # noqa: E402

CYCLE_END = "======= main loop end ======="
LOOP_START = "==== Run main loop start ===="
DAY = "20240305"

SINGLE = "0000000112345678"   # model 1: one record
DUAL = "0000000312345678"     # model 3: records A and B
SILENT = "0000000187654321"   # in the white list, never answers


# ---- numbers as the daemon prints them -----------------------------------------

def f32(x):
    """x rounded to single precision (a count divided in float)."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def hex_reading(text, max_digits):
    """Leading hexadecimal digits of text (at most max_digits) as a number."""
    digits = ""
    for c in text[:max_digits]:
        if c not in "0123456789abcdefABCDEF":
            break
        digits += c
    return int(digits, 16) if digits else 0


def decimal_reading(text, max_digits):
    digits = ""
    for c in text[:max_digits]:
        if not c.isdigit():
            break
        digits += c
    return int(digits) if digits else 0


def model_code(sn):
    return hex_reading(sn[4:8], 4)


def dev_id(sn, letter=""):
    """Characters 5-16 read as hex; a channel letter stands in for character 5."""
    if letter:
        return hex_reading(letter + sn[5:16], 12)
    return hex_reading(sn[4:16], 12)


# ---- a micro-inverter of the plant --------------------------------------------

class Mi:
    """One micro-inverter: its serial, the scenario entry for the simulator
    and the register values that entry gives it."""

    def __init__(self, serial, power=None, silent=False, **extra):
        self.serial = serial
        self.silent = silent
        self.desc = {"serial": serial}
        if power:
            self.desc["power"] = dict(power)
        if silent:
            self.desc["faults"] = [{"kind": "silent"}]
        self.desc.update(extra)
        regs = coordinator.mi_registers(serial, self.desc, "reference " + serial)
        self.power = {label: regs[coordinator.POWER_BASE + k]
                      for k, label in enumerate(coordinator.POWER_LABELS) if label}
        ident = {label: regs[coordinator.ID_BASE + k]
                 for k, label in enumerate(coordinator.ID_LABELS) if label}
        self.fwver = ident["FW VER"]
        self.device_code = ident["Device"]

    @property
    def dual(self):
        return model_code(self.serial) > 2


class Hybrid:
    """One hybrid inverter: its serial, the scenario entry for the simulator
    and the values that entry gives its blocks (signed fields as signed)."""

    silent = False

    def __init__(self, serial, **desc):
        self.serial = serial
        self.desc = dict(desc, serial=serial, kind="hybrid")
        model = hybrid.Hybrid(serial, self.desc, "reference " + serial)
        v = {k: dict(block) for k, block in model.values.items()}
        for label in hybrid.SIGNED:
            if v["rt"][label] >= 0x8000:
                v["rt"][label] -= 0x10000
        self.id, self.rs, self.rrs, self.rt, self.bms = (v[k] for k in ("id", "rs", "rrs", "rt", "bms"))
        self.device_code = self.id["Inverter_Ver"]
        self.modules = model.modules

    def error_words(self):
        r = self.rt
        return (r["Error_Code"], r["PV_Inv_Error_COD1_Record"], r["PV_Inv_Error_COD2_Record"],
                r["DD_Error_COD_Record"], r["PV_Inv_Error_COD3_Record"], r["DD_Error_COD2_Record"])


def plant(case, box, devices, sample_time=5, delay_us=2000000, usb=True):
    """The native family on COM1 with the devices in its white-list file
    (addresses 1, 2, ... in that order, times of the start) and the
    simulator playing them; a USB stick ("/dev/sda1" and "/mnt") when usb."""
    native_plant(box, sample_time=sample_time, delay_us=delay_us)
    if usb:
        box.write("/dev/sda1", "")
        box.makedirs("/mnt")
    return start_plant(case, box, {"ports": {"1": {
        "protocol": "coordinator", "generation": 2,
        "devices": [d.desc for d in devices]}}})


def write_white_list(box, devices, start):
    """The white-list file of the devices: answered last at start, a silent
    one more than 1200 s before (so that each of its reads tries one
    re-registration and sends nothing)."""
    box.write("/usr/home/White-List.txt", white_list_text(
        [(d.serial, d.device_code, epoch(start) - (1300 if d.silent else 0)) for d in devices]))


# ---- LOG records ------------------------------------------------------------------

def _mi_values(p, ch, fwver, e):
    """The value tags of one MI record; ch: (letter, eac_h, eac_l, pac, vpv, ipv, ppv)."""
    letter, eac_h, eac_l, pac, vpv, ipv, ppv = ch
    out = "<Inv_Temp>%03.1f</Inv_Temp>" % f32(p["Temperature"] / 10)
    out += "<total_KWH>%05.3f</total_KWH>" % (eac_h * 100 + eac_l * 0.01)
    out += "<ac_power_A>%05.3f</ac_power_A>" % f32(pac / 10000)
    out += "<ac_power>%05.3f</ac_power>" % f32(pac / 10000)
    out += "<dcv_1>%03.1f</dcv_1>" % (vpv * 0.1)
    out += "<dc_voltage>%03.1f</dc_voltage>" % (vpv * 0.1)
    out += "<dci_1>%04.2f</dci_1>" % f32(ipv / 100)
    out += "<dc_current>%04.2f</dc_current>" % f32(ipv / 100)
    out += "<dc_power>%05.3f</dc_power>" % f32(ppv / 10000)
    out += "<dc_power_1>%05.3f</dc_power_1>" % f32(ppv / 10000)
    out += "<acv_AN>%03.1f</acv_AN>" % f32(p["Vac"] / 10)
    out += "<ac_voltage>%03.1f</ac_voltage>" % f32(p["Vac"] / 10)
    if not letter:
        aci = f32(p["Total_Iac"] / 1000)
        out += "<aci_A>%05.3f</aci_A><ac_current>%05.3f</ac_current>" % (aci, aci)
    elif p["Vac"] == 0:
        out += "<aci_A>0</aci_A><ac_current>0</ac_current>"
    else:
        q = f32(pac / p["Vac"])
        if q < 10000:
            out += "<aci_A>%05.3f</aci_A><ac_current>%05.3f</ac_current>" % (q, q)
    out += "<frequency>%04.2f</frequency>" % f32(p["Fac"] / 100)
    out += "<Ver_MI>%d</Ver_MI>" % fwver
    out += "<Error_Code>%d</Error_Code>" % e
    return out


def _date(cycle):
    """cycle: "2024-03-05 10:15"."""
    return cycle + ":00"


def _channels(mi):
    p = mi.power
    if not mi.dual:
        return [("", p["Ch2_EacH"], p["Ch2_EacL"], p["Total_Pac"], p["Ch1_Vpv"], p["Ch1_Ipv"],
                 p["Ch1_Ppv"])]
    return [("A", p["Ch1_EacH"], p["Ch1_EacL"], p["Ch1_Pac"], p["Ch1_Vpv"], p["Ch1_Ipv"],
             p["Ch1_Ppv"]),
            ("B", p["Ch2_EacH"], p["Ch2_EacL"], p["Ch2_Pac"], p["Ch2_Vpv"], p["Ch2_Ipv"],
             p["Ch2_Ppv"])]


def log_records(mi, cycle, offline):
    """The LOG record(s) of one visit: answered (values) or off line
    (its power read failed once: no values, Status 1)."""
    p = mi.power
    e = 0 if offline else (p["Error_Code1"] or p["Error_Code2"])
    out = ""
    for ch in _channels(mi):
        letter = ch[0]
        sn = letter + mi.serial[1:] if letter else mi.serial
        out += '<record dev_id="%d" date="%s" sn="%s">' % (dev_id(mi.serial, letter),
                                                          _date(cycle), sn)
        if not offline:
            out += _mi_values(p, ch, mi.fwver, e)
        out += "<Status>%d</Status>" % (2 if e else 1 if offline else 0)
        out += "</record>"
    return out


def _energy(h, l):
    return h * 100 + l * 0.01


def _hybrid_values(r):
    """The hybrid value tags before the Status tag."""
    out = "<dc_power>%05.3f</dc_power>" % f32(r["PV Total Power"] / 1000)
    out += "<dc_power_1>%05.3f</dc_power_1>" % f32(r["PV1_Power"] / 1000)
    out += "<dc_power_2>%05.3f</dc_power_2>" % f32(r["PV2_Power"] / 1000)
    v1, v2 = r["PV1_Voltage"], r["PV2_Voltage"]
    if v1 < 10000:
        out += "<dcv_1>%d</dcv_1>" % v1
    if v2 < 10000:
        out += "<dcv_2>%d</dcv_2>" % v2
    if v1 + v2 < 20000:
        out += "<dc_voltage>%03.1f</dc_voltage>" % f32((v1 + v2) / 2)
    out += "<dci_1>%04.2f</dci_1>" % f32(r["PV1_Current"] / 100)
    out += "<dci_2>%04.2f</dci_2>" % f32(r["PV2_Current"] / 100)
    out += "<dc_current>%d</dc_current>" % (r["PV1_Current"] + r["PV2_Current"])
    load = f32(r["Load Power"] / 1000)
    out += "<ac_power_A>%05.3f</ac_power_A><ac_power>%05.3f</ac_power>" % (load, load)
    if r["Load Voltage"] < 10000:
        out += "<acv_AN>%d</acv_AN><ac_voltage>%d</ac_voltage>" % (r["Load Voltage"], r["Load Voltage"])
    aci = f32(r["Load Current"] / 100)
    out += "<aci_A>%04.2f</aci_A><ac_current>%04.2f</ac_current>" % (aci, aci)
    out += "<total_KWH>%04.2f</total_KWH>" % _energy(r["PV Total EnergyH"], r["PV Total EnergyL"])
    if r["Battery_SOC"] < 10000:
        out += "<soc>%d</soc>" % r["Battery_SOC"]
    for tag, label in (("Inv_Temp", "Inv_Temp"), ("PV1_Temp", "PV1_Temp"), ("PV2_Temp", "PV2_Temp"),
                       ("DD_Temp", "DD_Temp")):
        out += "<%s>%03.1f</%s>" % (tag, f32(r[label] / 10), tag)
    out += "<VGrid_A>%d</VGrid_A>" % r["Grid Voltage"]
    out += "<IGrid_A>%04.2f</IGrid_A>" % f32(r["Grid Current"] / 100)
    out += "<PGrid_A>%05.3f</PGrid_A>" % f32(r["Grid Power"] / 1000)
    out += "<VBattery>%03.1f</VBattery>" % f32(r["Battery Voltage"] / 10)
    out += "<IBattery>%03.1f</IBattery>" % f32(r["Battery Current"] / 10)
    out += "<PBattery>%05.3f</PBattery>" % f32(r["PBat"] / 1000)
    out += "<Vbus>%03.1f</Vbus>" % f32(r["Bus Voltage"] / 10)
    out += "<Ibus>%03.1f</Ibus>" % f32(r["Bus Current"] / 10)
    for tag, h, l in (("Pbat_Total", "Bat Total EnergyH", "Bat Total EnergyL"),
                      ("Pload_Total", "Load Total EnergyH", "Load Total EnergyL"),
                      ("GridFeed_Total", "GridFeed_TotalH", "GridFeed_TotalL"),
                      ("GridCharge_Total", "GridCharge_TotalH", "GridCharge_TotalL")):
        out += "<%s>%04.2f</%s>" % (tag, _energy(r[h], r[l]), tag)
    out += "<ExtPower>%05.3f</ExtPower>" % f32(r["External_Power"] / 10)
    out += "<Sys_State>%d</Sys_State>" % r["Sys_State"]
    out += "<Hybrid_Icon>%d</Hybrid_Icon>" % (r["Hybrid_IconH"] * 65536 + r["Hybrid_IconL"])
    out += "<Error_Code>%d</Error_Code>" % r["Error_Code"]
    if r["Invert Frequency"] < 10000:
        out += "<Inverterfrequency>%03.1f</Inverterfrequency>" % f32(r["Invert Frequency"] / 10)
    if r["Grid Frequency"] < 10000:
        out += "<frequency>%03.1f</frequency>" % f32(r["Grid Frequency"] / 10)
    return out


def _hybrid_settings(h):
    """The hybrid value tags after the Status tag."""
    m, rs, rrs, i = h.bms, h.rs, h.rrs, h.id
    tags = [
        ("BMS_Voltage", "%04.2f", f32(m["Voltage"] / 100)),
        ("BMS_Current", "%04.2f", f32(m["Current"] / 100)),
        ("BMS_SOC", "%d", m["SOC"]), ("BMS_Max_Temp", "%d", m["MaxTemperature"]),
        ("BMS_CycleCount", "%d", m["Cycle Count"]), ("BMS_Status", "%d", m["Status"]),
        ("BMS_Error", "%d", m["Error"]), ("BMS_ModuleNo", "%d", m["Module Number"]),
        ("BMS_Info", "%d", m["BMS Info"]),
        ("BMS_MaxCell", "%05.3f", f32(m["BMS Max Cell"] / 1000)),
        ("BMS_MinCell", "%05.3f", f32(m["BMS Min Cell"] / 1000)),
        ("BMS_BaudRate", "%d", m["BMS BaudRate"]),
        ("InverterMode", "%d", rs["Mode"]), ("StarHour", "%d", rs["StarHour"]),
        ("StarMin", "%d", rs["StarMin"]), ("EndHour", "%d", rs["EndHour"]),
        ("EndMin", "%d", rs["EndMin"]), ("Multi_Module", "%d", rs["Multi Module Setting"]),
        ("Battery_Type", "%d", rs["Battery Type"]), ("ChargeCurrent", "%d", rs["Battery Current"]),
        ("BatShutdownVolt", "%03.1f", f32(rs["Battery Shutdown Voltage"] / 10)),
        ("BatFloatingVolt", "%03.1f", f32(rs["Battery Floating Voltage"] / 10)),
        ("BatReservePercent", "%d", rs["Battery Reserve Percentage"]),
        ("Q_Value", "%d", rrs["Volt/VAr Q(V)"]),
        ("StartFrequency", "%03.1f", f32(rs["Start Frequency"] / 10)),
        ("EndFrequency", "%03.1f", f32(rs["End Frequency"] / 10)),
        ("FeedInPower", "%05.3f", f32(rs["Feed-in Power"] / 10)),
        ("Grid_Voltage", "%d", i["Grid_Voltage"]), ("Model", "%d", i["Model"]),
        ("HWver", "%d", i["HW_Ver"]), ("Product_Y", "%04d", i["Year"]),
        ("Product_M", "%02d", i["Month"]), ("Product_D", "%02d", i["Date"]),
        ("Ver_HW", "%d", i["Inverter_Ver"]), ("Ver_FW", "%d", i["DD_Ver"]),
        ("Ver_EE", "%d", i["EEPROM_Ver"]), ("DisplayVer", "%d", i["Display_Ver"]),
        ("SystemFlag", "%d", i["Flags1"]), ("Rule_Flag", "%d", i["Flags2"]),
        ("ChargeSetting", "%d", rrs["Charge"]),
        ("ChargePower", "%05.3f", f32(rrs["Charge Power"] / 10)),
        ("DischargePower", "%05.3f", f32(rrs["Discharge Power"] / 10)),
        ("RampRate", "%d", rrs["Ramp Rate Percentage"]), ("Degree", "%d", rrs["Degree Lead/Lag"]),
        ("AC_Coupling_Power", "%d", rrs["AC Coupling Power"]),
        ("PeakShavingPower", "%05.3f", f32(rs["Peak Shaving Power"] / 10)),
    ]
    return "".join(("<%s>" + fmt + "</%s>") % (tag, value, tag) for tag, fmt, value in tags)


def hybrid_log_record(h, cycle, failed_reads=0):
    """The LOG record of one hybrid visit; failed_reads of its six reads
    failed (6: all, off line)."""
    out = '<record dev_id="%d" date="%s" sn="%s">' % (dev_id(h.serial), _date(cycle), h.serial)
    if failed_reads == 0:
        out += _hybrid_values(h.rt)
    if any(h.error_words()):
        out += "<Status>2</Status>"
    else:
        out += "<Status>%d</Status>" % (1 if failed_reads == 6 else 0)
    if failed_reads == 0:
        out += _hybrid_settings(h)
    return out + "</record>"


# ---- ERRLOG records -----------------------------------------------------------------

SYSTEM_CODES = ("SYS_0001_No_USB", "SYS_0002_Save_USB_Fail", "SYS_0004_No_SD",
                "SYS_0008_Save_SD_Fail")
# Bits a channel record leaves to the other one: (COD1, COD2).
SKIP = {"": (0, 0), "A": (0x6000, 0x8000), "B": (0x1800, 0x4000)}


def report_time(cycle, sys_flags):
    hour, minute = int(cycle[11:13]), int(cycle[14:16])
    return sys_flags != 0 and hour % 2 == 0 and minute == 0


def errlog_records(mi, cycle, offline, sys_flags):
    """The ERRLOG record(s) of one visit, "" when the device gets none."""
    c1 = 0 if offline else mi.power["Error_Code1"]
    c2 = 0 if offline else mi.power["Error_Code2"]
    report = report_time(cycle, sys_flags)
    if not (c1 or c2 or offline or report):
        return ""
    out = ""
    letters = ("A", "B") if mi.dual else ("",)
    for letter in letters:
        skip1, skip2 = SKIP[letter]
        out += '<record dev_id="%d" date="%s" sn="%s">' % (dev_id(mi.serial, letter),
                                                          _date(cycle), mi.serial)
        for word, name, skip in ((c1, "COD1", skip1), (c2, "COD2", skip2)):
            for bit in range(16):
                if word & ~skip & (1 << bit):
                    out += "<code>%s_%04X</code>" % (name, 1 << bit)
        if report:
            out += "".join("<code>%s</code>" % SYSTEM_CODES[b] for b in range(4)
                           if sys_flags & (1 << b))
        if offline and letter != "A":
            out += "<code>SYS_0010_Off_Line</code>"
        out += "</record>"
    return out


# The hybrid codes, bit by bit, of COD1 to COD5 (None: the bit gives no code).
HYBRID_CODES = (
    ("Fac_HL", "CanBus_Fault", "Islanding", "Vac_H", "Vac_L", "Fac_H", "Fac_L", "Fac_LL",
     "Vac_OCP", "Vac_HL", "Vac_LL", "OPP", "Iac_H", "Ipv_H", "ADCINT_OVF", "Vbus_H"),
    ("Arc", "Vac_Relay_fault", "Ipv1_short", "Ipv2_short", "Vac_Short", "CT_fault", "PVOverPower",
     "NO_GRID", "PV_Input_High", "INV_Overload", "RCMU_30", "RCMU_60", "RCMU_150", "RCMU_300",
     "RCMUtest_Fault", "Vac_LM"),
    ("Vbat_H", "Vbat_L_fault", "Vbus_H", "Vbus_L", "Ibus_H", "Ibat_H", "Charger_T", "Code",
     "Vbat_Drop", "INV_fault", "GND_Fault", "No_Bat", "BMS_Comute_fault", "BMS_Over_Current",
     "Restart", "Bat_Setting_fault"),
    ("External_PV_OPP",) + (None,) * 15,
    ("EEProm_Fault", "Communi_Fault", "OT_Fault", "Fan_Fault", "Low_Battery") + (None,) * 11,
)


def hybrid_errlog_record(h, cycle, offline, sys_flags):
    """The ERRLOG record of one hybrid visit, "" when it gets none."""
    error, *words = h.error_words()
    report = report_time(cycle, sys_flags)
    if not (any(h.error_words()) or offline or report):
        return ""
    out = '<record dev_id="%d" date="%s" sn="%s">' % (dev_id(h.serial), _date(cycle), h.serial)
    if error:
        out += "<code>%d</code>" % error
    for w, (word, names) in enumerate(zip(words, HYBRID_CODES)):
        for bit in range(16):
            if word & (1 << bit) and names[bit]:
                out += "<code>COD%d_%04X_%s</code>" % (w + 1, 1 << bit, names[bit])
    if report:
        out += "".join("<code>%s</code>" % SYSTEM_CODES[b] for b in range(4) if sys_flags & (1 << b))
    if offline:
        out += "<code>SYS_0010_Off_Line</code>"
    return out + "</record>"


# ---- BMS rows -------------------------------------------------------------------------

BMS_HEADER = "time,from/end address" + "".join(",0x%03X" % r for r in range(0x238, 0x5B8)) + "\n"


def bms_row(h, cycle, unread=()):
    """One row of the BMS file: the cycle's time stamp, then each module's
    56 registers; a module in unread leaves its cells empty."""
    out = cycle + ":00,0x238-0x5B7"
    for m in range(1, 17):
        out += "".join("," if m in unread else ",0x%04X" % v for v in h.modules[m])
    return out + "\n"


def slot_file(records):
    """A slot file of one family that is both first and last."""
    text = "<records>" + records + "</records>"
    return text + " " * (-len(text) % 3)


def cycle_texts(devices, cycle, sys_flags, offline=(), skipped=()):
    """(LOG records, ERRLOG records) of one cycle over the devices in table
    order; serials in offline failed their power read (a hybrid: all its
    reads), those in skipped (three failed visits) are not visited."""
    log = err = ""
    for d in devices:
        if d.serial in skipped:
            continue
        off = d.serial in offline
        if isinstance(d, Hybrid):
            log += hybrid_log_record(d, cycle, 6 if off else 0)
            err += hybrid_errlog_record(d, cycle, off and not any(d.error_words()), sys_flags)
        else:
            log += log_records(d, cycle, off)
            err += errlog_records(d, cycle, off, sys_flags)
    return log, err


# ---- device list and MIList -------------------------------------------------------

def _find_record(text, start, key):
    """The record a key belongs to: from 80 characters before the key, the
    first record start and the first record end after it."""
    p = text.find(key, start)
    if p < 0:
        return None, -1
    s = text.find("<record dev_id=", p - 80 if p > 80 else 0)
    if s < 0:
        return None, -1
    e = text.find("</record>", s)
    if e < 0:
        return None, -1
    return text[s:e + 9], e


def _part(tag, text, key, second):
    rec, end = _find_record(text, 0, key)
    if rec is None:
        return "Empty"
    out = "<%s>%s" % (tag, rec)
    if second:
        rec_b, _ = _find_record(text, end, key)
        if rec_b is not None:
            out += rec_b
    return out + "</%s>" % tag


def device_list(entries, log_text, errlog_text):
    """entries: (address, serial, online, device code) in table order; the
    texts: the family's LOG and ERRLOG buffers of the cycle."""
    out = ""
    for addr, sn, online, code in entries:
        name = "Morvek_unknown" if code < 0 else "Morvek-Hybrid" if code > 9 else "Morvek-MI"
        out += "%03d <SN>%s</SN> <STATE>%d</STATE> <DEVICE>%s</DEVICE> " % (addr, sn, online, name)
        if not online:
            out += "Empty Empty"
        else:
            dual = code <= 9 and model_code(sn) > 2
            out += _part("ENERGY", log_text, sn[1:], dual)
            out += _part("ERROR", errlog_text, sn, dual)
        out += "\n"
    return out


def milist(entries, port=1):
    """entries: (address, serial, device code) in table order."""
    out = "<records>\n"
    for addr, sn, code in entries:
        model = decimal_reading(sn[4:8], 4)
        if code < 0:
            blocks = [("", model, None)]
        elif code > 9:
            blocks = [("", hex_reading(sn[6:8], 2), "2")]
        elif model >= 3:
            blocks = [("A", model, "0"), ("B", model, "0")]
        else:
            blocks = [("", model, "0")]
        for letter, shown, other in blocks:
            out += "\t<record>\n"
            out += "\t\t<sn>%s</sn>\n" % (letter + sn[1:] if letter else sn)
            out += "\t\t<OriSn>%s</OriSn>\n" % sn
            out += "\t\t<port>COM%d</port>\n" % port
            out += "\t\t<slaveId>%d</slaveId>\n" % addr
            out += "\t\t<Manufacturer>MORVEK</Manufacturer>\n"
            out += "\t\t<Model>%d</Model>\n" % shown
            if other is not None:
                out += "\t\t<OtherType>%s</OtherType>\n" % other
            out += "\t\t<dev_id>%d</dev_id>\n" % dev_id(sn, letter)
            out += "\t</record>\n"
    return out + "</records>"


# ---- request frames of the native family ----------------------------------------

def read(addr, reg, count):
    return with_crc(bytes((addr, 0x03, reg >> 8, reg & 0xFF, count >> 8, count & 0xFF)))


def hybrid_visit_reads(addr):
    """The reads of one hybrid visit in order: the five blocks (the
    real-time one in two reads), the battery summary, 16 modules of two
    halves."""
    out = [read(addr, reg, n) for reg, n in ((0x0001, 14), (0x0040, 6), (0x0090, 15),
                                              (0x00A0, 7), (0x00B0, 48), (0x00F0, 2),
                                              (0x0200, 12))]
    for m in range(16):
        out += [read(addr, 0x0238 + 56 * m, 28), read(addr, 0x0254 + 56 * m, 28)]
    return out


def removal(addr):
    return with_crc(bytes((addr, 0xFE, 0x00, 0x02, 0x00, 0x00)))


def allocation(serial, addr):
    return with_crc(bytes((0x00, 0xFF, 0x00, 0x01, 0x00, 0x05, 0x0A)) + bytes.fromhex(serial)
                    + bytes((addr, addr)))


def clock_frame(addr, clock):
    """The clock write of clock (year, month, day, hour, minute, second):
    16 registers from 0x0040, the last the CRC of the first six as sent."""
    y, mo, d, h, mi, sec = clock
    data = b"".join(bytes((v >> 8, v & 0xFF)) for v in (sec, mi, h, d, mo, y)) + bytes(18)
    crc = crc16(data[:12])
    data += bytes((crc & 0xFF, crc >> 8))
    return with_crc(bytes((addr, 0x10, 0x00, 0x40, 0x00, 0x10, 0x20)) + data)


def clock_of(frame):
    """(year, month, day, hour, minute, second) of a clock write or of the
    answer to a clock read."""
    at = 7 if frame[1] == 0x10 else 3
    w = [frame[at + 2 * k] << 8 | frame[at + 2 * k + 1] for k in range(6)]
    return (w[5], w[4], w[3], w[2], w[1], w[0])


def syslog_time(line):
    """(hour, minute, second) a system-log line is stamped with."""
    return tuple(int(x) for x in line[:8].split(":"))


# ---- files of the sandbox ---------------------------------------------------------

def slot_path(root, kind, hhmm):
    """Logical path of a slot file: root + /XML/KIND/day/HHMM."""
    return "%s/XML/%s/%s/%s" % (root, kind, DAY, hhmm)


def syslog(box, root, hour):
    """The lines of one hour's system log below root, "" when there is none."""
    path = "%s/SYSLOG/%s/%02d" % (root, DAY, hour)
    return box.read(path).split("\n") if box.exists(path) else []


def milists(box):
    """Names of the published MIList files in /tmp."""
    return sorted(n for n in os.listdir(box.path("/tmp")) if n.startswith("MIList_"))
