#!/usr/bin/env python3
"""Writes storage trees in dlz655.exe's file formats, for the tests of the day
report and for measuring it: record builders for every record kind, slot
files, hourly BMS files, system-log lines, the device list and the MIList.

As a command it writes a whole synthetic plant day:
    synthday.py OUT [--devices 253] [--sample-time 5] [--date 20240305]
OUT/mnt is the storage root, OUT/tmp holds the device list and the MIList."""
import argparse
import math
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import codes  # noqa: E402
import sources  # noqa: E402


# ---- record texts ------------------------------------------------------------------

def start_tag(dev_id, date, sn):
    """date: "YYYY-MM-DD HH:MM"."""
    return '<record dev_id="%d" date="%s:00" sn="%s">' % (dev_id, date, sn)


def native_dev_id(serial, letter=""):
    return codes.hex_reading(letter + serial[5:16] if letter else serial[4:16])


def mi_values(v):
    """The value tags of a micro-inverter record; v: temp, kwh, pac (kW),
    vpv, ipv, ppv (kW), vac, iac, fac, ver, error."""
    out = "<Inv_Temp>%03.1f</Inv_Temp>" % v["temp"]
    out += "<total_KWH>%05.3f</total_KWH>" % v["kwh"]
    out += "<ac_power_A>%05.3f</ac_power_A><ac_power>%05.3f</ac_power>" % (v["pac"], v["pac"])
    out += "<dcv_1>%03.1f</dcv_1><dc_voltage>%03.1f</dc_voltage>" % (v["vpv"], v["vpv"])
    out += "<dci_1>%04.2f</dci_1><dc_current>%04.2f</dc_current>" % (v["ipv"], v["ipv"])
    out += "<dc_power>%05.3f</dc_power><dc_power_1>%05.3f</dc_power_1>" % (v["ppv"], v["ppv"])
    out += "<acv_AN>%03.1f</acv_AN><ac_voltage>%03.1f</ac_voltage>" % (v["vac"], v["vac"])
    out += "<aci_A>%05.3f</aci_A><ac_current>%05.3f</ac_current>" % (v["iac"], v["iac"])
    out += "<frequency>%04.2f</frequency>" % v["fac"]
    out += "<Ver_MI>%d</Ver_MI><Error_Code>%d</Error_Code>" % (v["ver"], v["error"])
    return out


def mi_record(serial, date, channels):
    """The LOG record(s) of one micro-inverter visit. channels: one entry
    (single channel) or two (A, B); an entry is a dict of mi_values, or
    "offline" (Status 1, no values) or "novalues" (Status 0, no values)."""
    out = ""
    letters = ("",) if len(channels) == 1 else ("A", "B")
    for letter, v in zip(letters, channels):
        sn = letter + serial[1:] if letter else serial
        out += start_tag(native_dev_id(serial, letter), date, sn)
        if isinstance(v, dict):
            out += mi_values(v) + "<Status>%d</Status>" % (2 if v["error"] else 0)
        else:
            out += "<Status>%d</Status>" % (1 if v == "offline" else 0)
        out += "</record>"
    return out


HYBRID_FIRST = ("dc_power", "dc_power_1", "dc_power_2", "dcv_1", "dcv_2", "dc_voltage", "dci_1", "dci_2",
                "dc_current", "ac_power_A", "ac_power", "acv_AN", "ac_voltage", "aci_A", "ac_current",
                "total_KWH", "soc", "Inv_Temp", "PV1_Temp", "PV2_Temp", "DD_Temp", "VGrid_A", "IGrid_A",
                "PGrid_A", "VBattery", "IBattery", "PBattery", "Vbus", "Ibus", "Pbat_Total", "Pload_Total",
                "GridFeed_Total", "GridCharge_Total", "ExtPower", "Sys_State", "Hybrid_Icon", "Error_Code",
                "Inverterfrequency", "frequency")
HYBRID_SECOND = ("BMS_Voltage", "BMS_Current", "BMS_SOC", "BMS_Max_Temp", "BMS_CycleCount", "BMS_Status",
                 "BMS_Error", "BMS_ModuleNo", "BMS_Info", "BMS_MaxCell", "BMS_MinCell", "BMS_BaudRate",
                 "InverterMode", "StarHour", "StarMin", "EndHour", "EndMin", "Multi_Module", "Battery_Type",
                 "ChargeCurrent", "BatShutdownVolt", "BatFloatingVolt", "BatReservePercent", "Q_Value",
                 "StartFrequency", "EndFrequency", "FeedInPower", "Grid_Voltage", "Model", "HWver", "Product_Y",
                 "Product_M", "Product_D", "Ver_HW", "Ver_FW", "Ver_EE", "DisplayVer", "SystemFlag", "Rule_Flag",
                 "ChargeSetting", "ChargePower", "DischargePower", "RampRate", "Degree", "AC_Coupling_Power",
                 "PeakShavingPower")
HYBRID_TEXT = {  # the texts of the values a test does not set
    "dc_power_1": "0.000", "dc_power_2": "0.000", "dc_voltage": "0.0", "dci_1": "0.00", "dci_2": "0.00",
    "dc_current": "0", "ac_power_A": "0.000", "Inv_Temp": "31.5", "PV1_Temp": "28.0", "PV2_Temp": "27.5",
    "DD_Temp": "30.0", "PGrid_A": "0.000", "acv_AN": "230", "ac_voltage": "230", "aci_A": "0.00",
    "ac_current": "0.00", "VGrid_A": "230", "IGrid_A": "0.00", "VBattery": "51.2", "IBattery": "0.0",
    "Vbus": "380.0", "Ibus": "0.0", "Pbat_Total": "1234.56", "Pload_Total": "2345.67", "GridFeed_Total": "345.67",
    "GridCharge_Total": "12.34", "ExtPower": "0.000", "Sys_State": "2", "Hybrid_Icon": "1029", "Error_Code": "0",
    "Inverterfrequency": "50.0", "frequency": "50.0", "BMS_Voltage": "51.20", "BMS_Current": "0.00",
    "BMS_Max_Temp": "25", "BMS_CycleCount": "120", "BMS_Status": "1", "BMS_Error": "0", "BMS_ModuleNo": "4",
    "BMS_Info": "0", "BMS_MaxCell": "3.350", "BMS_MinCell": "3.310", "BMS_BaudRate": "9600", "InverterMode": "1",
    "StarHour": "0", "StarMin": "0", "EndHour": "6", "EndMin": "0", "Multi_Module": "0", "Battery_Type": "1",
    "ChargeCurrent": "50", "BatShutdownVolt": "44.0", "BatFloatingVolt": "54.0", "BatReservePercent": "20",
    "Q_Value": "0", "StartFrequency": "50.2", "EndFrequency": "51.5", "FeedInPower": "5.000", "Grid_Voltage": "1",
    "Model": "3", "HWver": "2", "Product_Y": "2023", "Product_M": "07", "Product_D": "14", "Ver_HW": "105",
    "Ver_FW": "212", "Ver_EE": "7", "DisplayVer": "31", "SystemFlag": "1", "Rule_Flag": "0",
    "ChargeSetting": "0", "ChargePower": "3.000", "DischargePower": "3.000", "RampRate": "100", "Degree": "0",
    "AC_Coupling_Power": "0", "PeakShavingPower": "0.000",
}


def hybrid_record(serial, date, v, status=None):
    """A hybrid inverter's LOG record. v: {tag: text} for the tags that
    matter (the others get fixed texts), or "offline" (all six reads failed)."""
    out = start_tag(native_dev_id(serial), date, serial)
    if v == "offline":
        return out + "<Status>1</Status></record>"
    texts = dict(HYBRID_TEXT, **v)
    out += "".join("<%s>%s</%s>" % (t, texts[t], t) for t in HYBRID_FIRST if t in texts)
    out += "<Status>%d</Status>" % (status if status is not None else 2 if texts["Error_Code"] != "0" else 0)
    out += "".join("<%s>%s</%s>" % (t, texts[t], t) for t in HYBRID_SECOND if t in texts)
    return out + "</record>"


def cyberpower_record(devid, date, sn, v):
    """v: dict(daily, total, vpv, ipv, ppv, vac, iac, pac, fac, error) or "offline"."""
    out = start_tag(devid, date, sn if v != "offline" else "")
    if v == "offline":
        return out + "<Status>1</Status></record>"
    out += "<daily_KWH>%05.3f</daily_KWH><total_KWH>%05.3f</total_KWH>" % (v["daily"], v["total"])
    out += "<dcv_1>%03.1f</dcv_1><dc_voltage>%03.1f</dc_voltage>" % (v["vpv"], v["vpv"])
    out += "<dci_1>%04.2f</dci_1><dc_current>%04.2f</dc_current>" % (v["ipv"], v["ipv"])
    out += "<dc_power_1>%05.3f</dc_power_1><dc_power>%05.3f</dc_power>" % (v["ppv"], v["ppv"])
    out += "<acv_AN>%03.1f</acv_AN><ac_voltage>%03.1f</ac_voltage>" % (v["vac"], v["vac"])
    out += "<aci_A>%04.2f</aci_A><ac_current>%04.2f</ac_current>" % (v["iac"], v["iac"])
    out += "<ac_power_A>%05.3f</ac_power_A><ac_power>%05.3f</ac_power>" % (v["pac"], v["pac"])
    out += "<frequency>%04.2f</frequency><Error_Code>%d</Error_Code>" % (v["fac"], v["error"])
    return out + "<Status>%d</Status></record>" % (2 if v["error"] else 0)


def env_record(devid, date, temperature=None):
    """temperature: its text ("23.45"), or None when a read failed."""
    body = "<Temperature>%s</Temperature>" % temperature if temperature is not None else ""
    return '<record dev_id="%d" date="%s:00" sn="">%s</record>' % (devid, date, body)


def errlog_record(dev_id, date, sn, code_list):
    return start_tag(dev_id, date, sn) + "".join("<code>%s</code>" % c for c in code_list) + "</record>"


def slot_text(records):
    text = "<records>" + records + "</records>"
    return text + " " * (-len(text) % 3)


# ---- files ---------------------------------------------------------------------------

def write(path, text, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode, encoding="latin-1") as f:
        f.write(text)


def slot_path(root, kind, day, minute):
    return os.path.join(root, sources.KIND_FOLDERS[kind], day, "%02d%02d" % divmod(minute, 60))


def bms_row(date, modules):
    """A BMS data row; modules: [56 register values] per module read."""
    row = "%s:00,0x238-0x5B7" % date
    for regs in modules:
        row += "".join(",0x%04X" % r for r in regs)
    return row + ("\n" if len(modules) == 16 else "")


def bms_path(root, day, serial, hour):
    return os.path.join(root, "BMS", day, "%s_%02d" % (serial, hour))


def device_list_line(addr, sn, state, device, energy="Empty", error="Empty"):
    head = "%03d <SN>%s</SN> <STATE>%d</STATE> <DEVICE>%s</DEVICE> " % (addr, sn, state, device)
    if not state:
        return head + "Empty Empty\n"
    return head + energy + error + "\n"


def milist_block(sn, orisn, port, addr, maker, model, other, dev_id):
    out = "\t<record>\n"
    if sn is not None:
        out += "\t\t<sn>%s</sn>\n\t\t<OriSn>%s</OriSn>\n" % (sn, orisn)
    out += "\t\t<port>COM%d</port>\n\t\t<slaveId>%d</slaveId>\n" % (port, addr)
    out += "\t\t<Manufacturer>%s</Manufacturer>\n\t\t<Model>%s</Model>\n" % (maker, model)
    if other is not None:
        out += "\t\t<OtherType>%s</OtherType>\n" % other
    return out + "\t\t<dev_id>%d</dev_id>\n\t</record>\n" % dev_id


# ---- a whole synthetic day -----------------------------------------------------------

def sun(minute):
    """0..1 over the day, 0 before 06:00 and after 18:00."""
    return max(0.0, math.sin(math.pi * (minute - 360) / 720)) if 360 < minute < 1080 else 0.0


def make_plant(n):
    """n devices: mostly micro-inverters, some hybrids, a few CyberPower and ADtek."""
    adtek = min(3, n // 20 + (n >= 6))
    cyber = min(5, n // 20 + (n >= 8))
    hybrids = min(25, n // 10)
    mis = n - adtek - cyber - hybrids
    plant = []
    for i in range(mis):
        dual = i % 3 != 2
        plant.append(("mi", "0000%04X%08X" % (3 if dual else 1, 0x10000000 + i), i + 1, dual))
    for i in range(hybrids):
        plant.append(("hybrid", "1A02%04X%08X" % (0x0100 + i, 0x20000000 + i), mis + i + 1, None))
    for i in range(cyber):
        plant.append(("cyberpower", "CPS%09d" % (100 + i), 200 + i, None))
    for i in range(adtek):
        plant.append(("adtek", None, 240 + i, None))
    return plant


def write_day(out, day, sample_time, n, seed=1):
    rng = random.Random(seed)
    root = os.path.join(out, "mnt")
    date0 = "%s-%s-%s" % (day[:4], day[4:6], day[6:])
    plant = make_plant(n)
    # lifetime counters per channel; a CyberPower's second one is its daily counter
    kwh = {p[1] or p[2]: [rng.uniform(100, 900), 0.0 if p[0] == "cyberpower" else rng.uniform(100, 900)]
           for p in plant}
    lost = {rng.randrange(0, 1440 // sample_time) * sample_time for _ in range(3)}
    mis = [p for p in plant if p[0] == "mi"]
    faulty = {p[1] for p in rng.sample(mis, min(5, max(1, len(mis) // 10)))} if mis else set()
    header = sources.BMS_HEADER + "\n"
    syslog = {}
    for minute in range(0, 1440, sample_time):
        if minute in lost:
            continue
        date = "%s %02d:%02d" % (date0, *divmod(minute, 60))
        s = sun(minute)
        log, err, env = [], [], []
        report = minute % 120 == 0
        lines = syslog.setdefault(minute // 60, [])
        for kind, serial, addr, dual in plant:
            stamp = "%02d:%02d:%02d, " % (minute // 60, minute % 60, min(59, addr // 5))
            if kind == "mi":
                if s == 0:
                    chans = ["offline"] * (2 if dual else 1)
                    log.append(mi_record(serial, date, chans))
                    codes_ = ["SYS_0004_No_SD"] if report else []
                    for letter in ("A", "B") if dual else ("",):
                        extra = ["SYS_0010_Off_Line"] if letter != "A" else []
                        err.append(errlog_record(native_dev_id(serial, letter), date, serial, codes_ + extra))
                    lines.append(stamp + "DataLogger GetMiPowerInfo() : No Response")
                    continue
                chans = []
                error = 0x0004 if serial in faulty and 700 <= minute < 760 else 0
                for c in range(2 if dual else 1):
                    pac = 0.3 * s * rng.uniform(0.95, 1.0)
                    kwh[serial][c] += pac * sample_time / 60
                    chans.append({"temp": 20 + 25 * s, "kwh": kwh[serial][c], "pac": pac, "vpv": 30 + 8 * s,
                                  "ipv": 8 * s, "ppv": pac * 1.04, "vac": 230.1, "iac": pac / 0.2301,
                                  "fac": 50.0, "ver": 261, "error": error})
                log.append(mi_record(serial, date, chans))
                if error or report:
                    codes_ = ["COD1_0004"] if error else []
                    codes_ += ["SYS_0004_No_SD"] if report else []
                    for letter in ("A", "B") if dual else ("",):
                        err.append(errlog_record(native_dev_id(serial, letter), date, serial, codes_))
                lines.append(stamp + "DataLogger GetMiPowerInfo(%d) OK : Address = %d, SN = %s"
                             % (addr - 1, addr, serial))
                lines.append(stamp + "DataLogger WriteLogXML() : run")
            elif kind == "hybrid":
                pv = 5.0 * s
                load = 0.8 + 0.4 * rng.random()
                soc = 40 + 50 * sun(max(0, minute - 120))
                kwh[serial][0] += pv * sample_time / 60
                v = {"dc_power": "%05.3f" % pv, "dcv_1": "%d" % (300 + 80 * s), "dcv_2": "%d" % (290 + 80 * s),
                     "ac_power": "%05.3f" % load, "total_KWH": "%04.2f" % kwh[serial][0], "soc": "%d" % soc,
                     "BMS_SOC": "%d" % soc, "PBattery": "%05.3f" % (pv - load - 0.5), "Inv_Temp": "%03.1f" % (30 + 10 * s),
                     "PV1_Temp": "%03.1f" % (25 + 20 * s), "PV2_Temp": "%03.1f" % (25 + 19 * s),
                     "DD_Temp": "%03.1f" % 31.0, "PGrid_A": "%05.3f" % (pv - load)}
                log.append(hybrid_record(serial, date, v))
                if report:
                    err.append(errlog_record(native_dev_id(serial), date, serial, ["SYS_0004_No_SD"]))
                module = [0x0CF0 + k for k in range(56)]
                modules = [module] * 16
                path = bms_path(root, day, serial, minute // 60)
                first = not os.path.exists(path)
                write(path, (header if first else "") + bms_row(date, modules), "a")
                lines.append(stamp + "DataLogger GetHybridBMSInfo() : OK")
                lines.append(stamp + "DataLogger SaveBMS() : write %s OK" % path)
            elif kind == "cyberpower":
                if s == 0:
                    log.append(cyberpower_record(addr, date, serial, "offline"))
                    lines.append(stamp + "CyberPower GetSN() : No Response")
                    continue
                pac = 3.0 * s
                kwh[serial][0] += pac * sample_time / 60
                kwh[serial][1] += pac * sample_time / 60
                log.append(cyberpower_record(addr, date, serial, {
                    "daily": kwh[serial][1], "total": kwh[serial][0],
                    "vpv": 350 * (0.8 + 0.2 * s), "ipv": 9 * s, "ppv": pac * 1.03, "vac": 231.0,
                    "iac": pac / 0.231, "pac": pac, "fac": 50.0, "error": 0}))
            else:
                t = 1500 + int(800 * s) + rng.randrange(-20, 20)
                env.append(env_record(addr, date, "%.2f" % (t / 100)))
                lines.append(stamp + "ADtek GetTemp() : OK")
        for kind, records in (("LOG", log), ("ERRLOG", err), ("ENV", env)):
            if records:
                write(slot_path(root, kind, day, minute), slot_text("".join(records)))
                lines.append("%02d:%02d:59, DataLogger SaveLogXML() : write %s OK"
                             % (minute // 60, minute % 60, slot_path("/mnt", kind, day, minute)))
    for hour, lines in syslog.items():
        write(os.path.join(root, "SYSLOG", day, "%02d" % hour), "".join(l + "\n" for l in lines))
    lines, blocks = [], []
    for kind, serial, addr, dual in plant:
        if kind == "mi":
            lines.append(device_list_line(addr, serial, 1, "Morvek-MI"))
            for letter in ("A", "B") if dual else ("",):
                blocks.append(milist_block(letter + serial[1:] if letter else serial, serial, 1, addr, "MORVEK",
                                           int(serial[4:8]), "0", native_dev_id(serial, letter)))
        elif kind == "hybrid":
            lines.append(device_list_line(addr, serial, 1, "Morvek-Hybrid"))
            blocks.append(milist_block(serial, serial, 1, addr, "MORVEK", int(serial[6:8], 16), "2",
                                       native_dev_id(serial)))
        elif kind == "cyberpower":
            lines.append(device_list_line(addr, serial, 0, "CyberPower-1P"))
            blocks.append(milist_block(serial, serial, 2, addr, "CyberPower", "CyberPower-1P", "0", addr))
        else:
            rec = env_record(addr, "%s 23:55" % date0, "15.00")
            lines.append(device_list_line(addr, "Temperature", 1, "ADtek-CS1-T", "<ENERGY>%s</ENERGY>" % rec))
            blocks.append(milist_block(None, None, 3, addr, "ADtek", "ADtek-CS1-T", "0", addr))
    write(os.path.join(out, "tmp", "DeviceList"), "".join(lines))
    write(os.path.join(out, "tmp", "MIList_%s_235500" % day), "<records>\n" + "".join(blocks) + "</records>")
    return root, os.path.join(out, "tmp"), sorted(lost)


def main(argv):
    p = argparse.ArgumentParser(description="Writes a synthetic plant day in dlz655.exe's formats.")
    p.add_argument("out")
    p.add_argument("--devices", type=int, default=253)
    p.add_argument("--sample-time", type=int, default=5)
    p.add_argument("--date", default="20240305")
    args = p.parse_args(argv)
    root, lists, lost = write_day(args.out, args.date, args.sample_time, args.devices)
    print("storage root %s, lists %s, slots left out: %s"
          % (root, lists, " ".join("%02d%02d" % divmod(m, 60) for m in lost)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
