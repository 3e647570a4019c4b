"""A small storage tree of one plant day with every kind of record and the
faults a technician meets, for the tests of the day report. The values are
spelt out here so that the tests can state what the page must show.

Day 2024-03-05, slots every 5 minutes from 10:00 to 10:30:
- 10:05 LOG is cut off inside the second channel record of MI2;
- 10:10 has no file at all;
- OFF never answers; MI2 is not in the 10:15 file; CP is off line at 10:15;
  the ADtek read fails at 10:15; MI1's ac_power at 10:25 is not a number;
- the hybrid's BMS file has a row without module 16 (the next row follows on
  its line), a row with an empty cell, and modules whose registers are 0;
- the system log has a failed copy to the stick, a line that is not an
  entry and a last line without its end."""
import os

import synthday as s

DAY = "20240305"
MI1 = "0000000112345678"      # single channel, address 1
MI2 = "0000000312345679"      # two channels, address 2
OFF = "0000000187654321"      # never answers, address 3
HYB = "1A0201031234ABCD"      # hybrid, address 4
CP_ID, CP_SN = 5, "CPS000000123"
AD_ID = 7
SLOTS = (600, 605, 615, 620, 625, 630)   # 10:10 (610) has no file

# ac_power and total_KWH texts per slot; channel values of MI2 as (A, B).
MI1_POWER = {600: "0.246", 605: "0.250", 615: "0.260", 620: "0.270", 625: "abc", 630: "0.280"}
MI1_KWH = {600: "10.000", 605: "10.020", 615: "10.040", 620: "10.060", 625: "10.080", 630: "10.100"}
MI2_POWER = {600: ("0.150", "0.145"), 605: ("0.151", None), 620: ("0.160", "0.155"),
             625: ("0.161", "0.156"), 630: ("0.162", "0.157")}
MI2_KWH = {600: ("20.000", "30.000"), 605: ("20.010", None), 620: ("20.030", "30.030"),
           625: ("20.040", "30.040"), 630: ("20.050", "30.050")}
HYB_VALUES = {600: ("1.500", "0.800", "55", "0.500", "100.00"), 615: ("1.600", "0.810", "57", "0.600", "100.10"),
              620: ("1.700", "0.820", "59", "0.700", "100.20"), 625: ("1.800", "0.830", "61", "0.800", "100.30"),
              630: ("1.900", "0.840", "63", "-0.900", "100.40")}   # dc_power, ac_power, soc, PBattery, total_KWH
CP_VALUES = {600: ("1.000", "2.000"), 620: ("1.200", "2.100"), 625: ("1.300", "2.200"), 630: ("1.425", "2.300")}
AD_TEMPS = {600: "23.45", 605: "23.50", 620: "23.60", 625: "23.70", 630: "23.80"}   # 615: read failed
BMS_MODULES = {600: 16, 615: 15, 620: 16, 625: 16, 630: 16}


def date(minute):
    return "2024-03-05 %02d:%02d" % divmod(minute, 60)


def mi_text(pac, kwh, error=0):
    """An MI record's value tags with the given ac_power and total_KWH texts."""
    v = {"temp": 25.3, "kwh": 0, "pac": 0, "vpv": 35.2, "ipv": 4.3, "ppv": 0.151, "vac": 230.1,
         "iac": 0.652, "fac": 50.0, "ver": 261, "error": error}
    text = s.mi_values(v)
    text = text.replace("<total_KWH>0.000</total_KWH>", "<total_KWH>%s</total_KWH>" % kwh)
    return text.replace("<ac_power>0.000</ac_power>", "<ac_power>%s</ac_power>" % pac)


def mi_record(serial, minute, channels):
    """channels: [(pac, kwh, error)] or "offline"."""
    if channels == "offline":
        return s.mi_record(serial, date(minute), ["offline"])
    out = ""
    letters = ("",) if len(channels) == 1 else ("A", "B")
    for letter, (pac, kwh, error) in zip(letters, channels):
        sn = letter + serial[1:] if letter else serial
        out += s.start_tag(s.native_dev_id(serial, letter), date(minute), sn)
        out += mi_text(pac, kwh, error) + "<Status>%d</Status></record>" % (2 if error else 0)
    return out


def hybrid(minute, error="0"):
    dc, ac, soc, pbat, kwh = HYB_VALUES[minute]
    return s.hybrid_record(HYB, date(minute), {"dc_power": dc, "ac_power": ac, "soc": soc, "BMS_SOC": str(int(soc) - 2),
                                               "PBattery": pbat, "total_KWH": kwh, "dcv_1": "300",
                                               "dcv_2": "290", "Error_Code": error})


def cyberpower(minute):
    if minute not in CP_VALUES:
        return s.cyberpower_record(CP_ID, date(minute), CP_SN, "offline")
    daily, pac = CP_VALUES[minute]
    text = s.cyberpower_record(CP_ID, date(minute), CP_SN, {
        "daily": 0, "total": 500.0, "vpv": 350.0, "ipv": 6.0, "ppv": 2.1, "vac": 231.0, "iac": 9.1,
        "pac": 0, "fac": 50.0, "error": 0})
    text = text.replace("<daily_KWH>0.000</daily_KWH>", "<daily_KWH>%s</daily_KWH>" % daily)
    return text.replace("<ac_power>0.000</ac_power>", "<ac_power>%s</ac_power>" % pac)


def log_records(minute):
    out = mi_record(MI1, minute, [(MI1_POWER[minute], MI1_KWH[minute], 4 if minute == 615 else 0)])
    if minute != 615:
        (pa, pb), (ka, kb) = MI2_POWER[minute], MI2_KWH[minute]
        out += mi_record(MI2, minute, [(pa, ka, 0), (pb or "0.000", kb or "0.000", 0)])
    out += mi_record(OFF, minute, "offline")
    out += hybrid(minute, "17" if minute == 620 else "0") if minute != 605 else ""
    out += cyberpower(minute) if minute != 605 else ""
    return out


def errlog_records(minute):
    out = []
    report = minute == 600            # 10:00 is report time; no SD card
    for serial, letters in ((MI1, ("",)), (MI2, ("A", "B")), (OFF, ("",)), (HYB, ("",))):
        if serial == MI2 and minute == 615:
            continue
        for letter in letters:
            found = []
            if serial == MI1 and minute == 615:
                found.append("COD1_0004")
            if serial == HYB and minute == 620:
                found += ["17", "COD1_0008_Vac_H"]
            if report:
                found.append("SYS_0004_No_SD")
            if serial == OFF:
                found.append("SYS_0010_Off_Line")
            if found:
                out.append(s.errlog_record(s.native_dev_id(serial, letter), date(minute), serial, found))
    if report:
        out.append(s.errlog_record(CP_ID, date(minute), CP_SN, ["SYS_0004_No_SD"]))
    return "".join(out)


def bms_text():
    def module(k, zero):
        return [0] * 56 if zero else [0x0CE4 + k + j for j in range(56)]
    rows = []
    for minute, n in sorted(BMS_MODULES.items()):
        zero_from = 4 if minute == 600 else 16      # modules 5..16 hold zeros at 10:00
        row = s.bms_row(date(minute), [module(k, k >= zero_from) for k in range(n)])
        if minute == 625:      # one cell of module 1 left empty
            row = row.replace(",0x%04X" % (0x0CE4 + 10), ",", 1)
        rows.append(row)
    return s.sources.BMS_HEADER + "\n" + "".join(rows)


SYSLOG = ("10:00:05, DataLogger GetMiPowerInfo(0) OK : Address = 1, SN = 0000000112345678\n"
          "10:00:06, DataLogger GetMiPowerInfo(2) No Response : Address = 3, SN = 0000000187654321\n"
          "10:05:09, DataLogger SaveLogXML() : write /mnt/XML/LOG/20240305/1005 Fail\n"
          "10:05:09, DataLogger SaveLogXML() : write to tmp OK\n"
          "that is not an entry\n"
          "10:15:03, CyberPower GetSN() : No Response\n"
          "10:30:0")


def device_list():
    rec = s.env_record(AD_ID, date(630), AD_TEMPS[630])
    cp = cyberpower(630)
    return (s.device_list_line(1, MI1, 1, "Morvek-MI", "<ENERGY>%s</ENERGY>" % mi_record(MI1, 630, [("0.280", "10.100", 0)]))
            + s.device_list_line(2, MI2, 1, "Morvek-MI", "<ENERGY>x</ENERGY>")
            + s.device_list_line(3, OFF, 0, "Morvek-MI")
            + s.device_list_line(4, HYB, 1, "Morvek-Hybrid", "<ENERGY>x</ENERGY>")
            + s.device_list_line(5, CP_SN, 1, "CyberPower-1P", "<ENERGY>%s</ENERGY>" % cp)
            + s.device_list_line(7, "Temperature", 1, "ADtek-CS1-T", "<ENERGY>%s</ENERGY>" % rec))


def milist():
    blocks = [s.milist_block(MI1, MI1, 1, 1, "MORVEK", 1, "0", s.native_dev_id(MI1)),
              s.milist_block("A" + MI2[1:], MI2, 1, 2, "MORVEK", 3, "0", s.native_dev_id(MI2, "A")),
              s.milist_block("B" + MI2[1:], MI2, 1, 2, "MORVEK", 3, "0", s.native_dev_id(MI2, "B")),
              s.milist_block(OFF, OFF, 1, 3, "MORVEK", 1, "0", s.native_dev_id(OFF)),
              s.milist_block(HYB, HYB, 1, 4, "MORVEK", 3, "2", s.native_dev_id(HYB)),
              s.milist_block(CP_SN, CP_SN, 2, 5, "CyberPower", "CyberPower-1P", "0", CP_ID),
              s.milist_block(None, None, 3, 7, "ADtek", "ADtek-CS1-T", "0", AD_ID)]
    return "<records>\n" + "".join(blocks) + "</records>"


def write_tree(top):
    """Writes the tree below top: top/mnt is the storage root, top/tmp holds
    the device list and the MIList. Returns (root, lists)."""
    root = os.path.join(top, "mnt")
    for minute in SLOTS:
        log = s.slot_text(log_records(minute))
        if minute == 605:
            cut = log.index('sn="B' + MI2[1:])
            log = log[:cut + 60]
        s.write(s.slot_path(root, "LOG", DAY, minute), log)
        err = errlog_records(minute)
        if err:
            s.write(s.slot_path(root, "ERRLOG", DAY, minute), s.slot_text(err))
        env = s.env_record(AD_ID, date(minute), AD_TEMPS.get(minute))
        s.write(s.slot_path(root, "ENV", DAY, minute), s.slot_text(env))
    s.write(os.path.join(root, "XML", "LOG", DAY, "notes.txt"), "left here by hand\n")
    s.write(s.bms_path(root, DAY, HYB, 10), bms_text())
    s.write(os.path.join(root, "SYSLOG", DAY, "10"), SYSLOG)
    lists = os.path.join(top, "tmp")
    s.write(os.path.join(lists, "DeviceList"), device_list())
    s.write(os.path.join(lists, "MIList_20240305_103000"), milist())
    return root, lists
