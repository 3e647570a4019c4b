"""The families on Modbus-RTU lines in end-to-end scenarios: CyberPower
inverters and ADtek sensors played by the simulator (or a third-party
server), and an independent reference of what the daemon must write for
them: their LOG, ERRLOG and ENV records, device-list lines and MIList
blocks, computed from the simulator's register values."""
import os
import sys

from harness import SOURCE_DIR
from slotfiles import f32, report_time, SYSTEM_CODES

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "plantsim"))
import rtudevices  # noqa: E402  (the simulator's register maps)

# The ERRLOG codes of the event words, (bit, code) in bit order, word by word.
CP_CODES = (
    ((0, "E00"), (1, "E01"), (2, "E02"), (3, "E03"), (4, "E04"), (9, "E09"), (11, "E11"),
     (12, "E12"), (13, "E13"), (14, "E14"), (15, "E15")),
    ((0, "E16"), (1, "E17"), (2, "E18")),
    ((0, "W00"), (1, "W01"), (2, "W02"), (3, "W03"), (4, "W04"), (5, "W05"), (6, "W06"),
     (7, "W07"), (10, "W10")),
    ((1, "F01"), (2, "F02"), (3, "F03"), (5, "F05"), (6, "F06"), (7, "F07"), (8, "F08"),
     (9, "F09"), (10, "F10"), (11, "F11"), (12, "F12"), (13, "F13"), (14, "F14"), (15, "F15")),
    ((0, "F16"), (1, "F17"), (2, "F18"), (3, "F19"), (4, "F20"), (5, "F21"), (6, "F22"),
     (7, "F23"), (8, "F24"), (9, "F25"), (10, "F26"), (12, "F28"), (13, "F29"), (14, "F30"),
     (15, "F31")),
    ((0, "F32"), (1, "F33"), (2, "F34"), (3, "F35"), (4, "F36"), (5, "F37"), (6, "F38"),
     (7, "F39"), (8, "F40"), (9, "F41"), (10, "F42"), (11, "F43"), (12, "F44"), (13, "F45")),
    ((12, "F60"), (13, "F61")),
    ((6, "F70"), (7, "F71")),
)


def _date(cycle):
    return cycle + ":00"


class CyberPower:
    """One inverter of a roster record: Addr, DEVID (its slave address),
    port, and the values the simulator's entry gives its registers."""

    def __init__(self, addr, devid, port, **desc):
        self.addr, self.devid, self.port = addr, devid, port
        self.desc = dict(desc, address=devid, kind="cyberpower")
        regs = rtudevices.cyberpower(self.desc, devid, "reference")
        sn = b"".join(bytes((regs[0x1008 + k] >> 8, regs[0x1008 + k] & 0xFF)) for k in range(8))
        sn = sn.split(b"\0", 1)[0]
        self.sn = "".join(chr(c) if 0x20 <= c < 0x7F and chr(c) not in "<>&\"'" else "?"
                          for c in sn)
        p = [regs[0x1038 + k] for k in range(52)]
        self.today = p[0] | p[1] << 16
        self.life = p[4] | p[5] << 16
        self.in1_volt, self.in1_curr, self.in1_watt = p[0x28], p[0x29], p[0x2A]
        self.ac_volt, self.ac_curr, self.ac_watt, self.ac_freq = p[0x30], p[0x31], p[0x32], p[0x33]
        self.events = [regs[0x10C6 + k] for k in range(8)]
        self.registers = regs

    def log_record(self, cycle, failed=0):
        """failed: how many of the three reads failed (3: off line)."""
        sn = "" if failed == 3 else self.sn
        out = '<record dev_id="%d" date="%s" sn="%s">' % (self.devid, _date(cycle), sn)
        e = 0
        if failed == 0:
            e = next((w for w in self.events if w), 0)
            out += "<daily_KWH>%05.3f</daily_KWH>" % (self.today / 1000)
            out += "<total_KWH>%05.3f</total_KWH>" % (self.life / 1000)
            for tag, value, fmt in (
                    ("dcv_1", f32(self.in1_volt / 10), "%03.1f"),
                    ("dc_voltage", f32(self.in1_volt / 10), "%03.1f"),
                    ("dci_1", f32(self.in1_curr / 100), "%04.2f"),
                    ("dc_current", f32(self.in1_curr / 100), "%04.2f"),
                    ("dc_power_1", f32(self.in1_watt / 1000), "%05.3f"),
                    ("dc_power", f32(self.in1_watt / 1000), "%05.3f"),
                    ("acv_AN", f32(self.ac_volt / 10), "%03.1f"),
                    ("ac_voltage", f32(self.ac_volt / 10), "%03.1f"),
                    ("aci_A", f32(self.ac_curr / 100), "%04.2f"),
                    ("ac_current", f32(self.ac_curr / 100), "%04.2f"),
                    ("ac_power_A", f32(self.ac_watt / 1000), "%05.3f"),
                    ("ac_power", f32(self.ac_watt / 1000), "%05.3f"),
                    ("frequency", f32(self.ac_freq / 100), "%04.2f")):
                out += ("<%s>" + fmt + "</%s>") % (tag, value, tag)
            out += "<Error_Code>%d</Error_Code>" % e
        out += "<Status>%d</Status>" % (2 if e else 1 if failed == 3 else 0)
        return out + "</record>"

    def errlog_record(self, cycle, sys_flags, events=True):
        """"" when none is due; events: the event words were read."""
        words = self.events if events else [0] * 8
        report = report_time(cycle, sys_flags)
        if not any(words) and not report:
            return ""
        sn = self.sn if events else ""
        out = '<record dev_id="%d" date="%s" sn="%s">' % (self.devid, _date(cycle), sn)
        for word, codes in zip(words, CP_CODES):
            out += "".join("<code>CP_%s</code>" % code for bit, code in codes if word >> bit & 1)
        if report:
            out += "".join("<code>%s</code>" % SYSTEM_CODES[b] for b in range(4)
                           if sys_flags >> b & 1)
        return out + "</record>"

    def device_line(self, log, errlog, state=1, sn=None):
        sn = self.sn if sn is None else sn
        head = "%03d <SN>%s</SN> <STATE>%d</STATE> <DEVICE>CyberPower-1P</DEVICE> " % (
            self.addr, sn, state)
        if not state:
            return head + "Empty Empty\n"
        return (head + "<ENERGY>%s</ENERGY>" % log
                + ("<ERROR>%s</ERROR>" % errlog if errlog else "Empty") + "\n")

    def milist_block(self, sn=None):
        sn = self.sn if sn is None else sn
        return ("\t<record>\n\t\t<sn>%s</sn>\n\t\t<OriSn>%s</OriSn>\n\t\t<port>COM%d</port>\n"
                "\t\t<slaveId>%d</slaveId>\n\t\t<Manufacturer>CyberPower</Manufacturer>\n"
                "\t\t<Model>CyberPower-1P</Model>\n\t\t<OtherType>0</OtherType>\n"
                "\t\t<dev_id>%d</dev_id>\n\t</record>\n" % (sn, sn, self.port, self.addr,
                                                             self.devid))


class Sensor:
    """One ADtek CS1 sensor of a roster record."""

    def __init__(self, addr, devid, port, **desc):
        self.addr, self.devid, self.port = addr, devid, port
        self.desc = dict(desc, address=devid, kind="adtek")
        regs = rtudevices.adtek(self.desc, "reference")
        self.temp, self.point = regs[rtudevices.AD_TEMP], regs[rtudevices.AD_POINT]

    def temperature_tag(self):
        if self.point > 4:
            return ""
        if self.point == 0:
            return "<Temperature>%d</Temperature>" % self.temp
        value = f32(self.temp * (1.0, 0.1, 0.01, 0.001, 0.0001)[self.point])
        return ("<Temperature>%%.%df</Temperature>" % self.point) % value

    def env_record(self, cycle, answered=True):
        """answered: both reads answered."""
        return '<record dev_id="%d" date="%s" sn="">%s</record>' % (
            self.devid, _date(cycle), self.temperature_tag() if answered else "")

    def device_line(self, env, state=1):
        head = "%03d <SN>Temperature</SN> <STATE>%d</STATE> <DEVICE>ADtek-CS1-T</DEVICE> " % (
            self.addr, state)
        return head + ("<ENERGY>%s</ENERGY>Empty\n" % env if state else "Empty Empty\n")

    def milist_block(self):
        return ("\t<record>\n\t\t<port>COM%d</port>\n\t\t<slaveId>%d</slaveId>\n"
                "\t\t<Manufacturer>ADtek</Manufacturer>\n\t\t<Model>ADtek-CS1-T</Model>\n"
                "\t\t<OtherType>0</OtherType>\n\t\t<dev_id>%d</dev_id>\n\t</record>\n"
                % (self.port, self.addr, self.devid))


def line_settings(ports):
    """9600 8N1 on the ports."""
    out = {}
    for p in ports:
        out.update({"com%d_baud" % p: "9600", "com%d_data_bits" % p: "8",
                    "com%d_parity" % p: "None", "com%d_stop_bits" % p: "1"})
    return out


def modbus_ports(devices):
    """The simulator's modbus ports of the devices, by port number."""
    ports = {}
    for d in devices:
        ports.setdefault(str(d.port), {"protocol": "modbus", "devices": []})["devices"].append(d.desc)
    return ports
