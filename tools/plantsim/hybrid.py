"""The maker's hybrid inverter behind the generation-2 coordinator: its
register blocks (identification, clock, settings, real-time values, the
battery summary and 16 battery modules), block writes that are checked
like the device checks them, a device clock that a clock write sets, and
battery modules that can be made silent for one half of their registers."""
import datetime
import time

from faults import Window
from modbus import ILLEGAL_ADDRESS, ILLEGAL_VALUE, _number
from protocols import ScenarioError
from rtu import crc16

# (scenario key, first register, labels in register order; None: not kept).
# Register 0x0002 holds HW_Ver (high byte) and Model (low byte).
ID_LABELS = ("Grid_Voltage", "HW_Ver/Model", "SN_Hi", "SN_Lo", "Year", "Month", "Date",
             "Inverter_Ver", "DD_Ver", "EEPROM_Ver", "Display_Ver", None, "Flags1", "Flags2")
RTC_LABELS = ("Second", "Minute", "Hour", "Date", "Month", "Year")
RS_LABELS = ("Mode", "StarHour", "StarMin", "EndHour", "EndMin", "Multi Module Setting",
             "Battery Type", "Battery Current", "Battery Shutdown Voltage",
             "Battery Floating Voltage", "Battery Reserve Percentage", "Peak Shaving Power",
             "Start Frequency", "End Frequency", "Feed-in Power")
RRS_LABELS = ("Charge", "Charge Power", "Discharge Power", "Ramp Rate Percentage",
              "Degree Lead/Lag", "Volt/VAr Q(V)", "AC Coupling Power")
RT_LABELS = (
    "Inv_Temp", "PV1_Temp", "PV2_Temp", "DD_Temp", "PV1_Voltage", "PV1_Current", "PV1_Power",
    "PV2_Voltage", "PV2_Current", "PV2_Power", "Load Voltage", "Load Current", "Load Power",
    "Grid Voltage", "Grid Current", "Grid Power", "Battery Voltage", "Battery Current",
    "Bus Voltage", "Bus Current", "PV Total Power", "PV Today EnergyH", "PV Today EnergyL",
    "PV Total EnergyH", "PV Total EnergyL", "Bat Total EnergyH", "Bat Total EnergyL",
    "Load Total EnergyH", "Load Total EnergyL", "GridFeed_TotalH", "GridFeed_TotalL",
    "GridCharge_TotalH", "GridCharge_TotalL", "External_Power", "Sys_State",
    "PV_Inv_Error_COD1_Record", "PV_Inv_Error_COD2_Record", "DD_Error_COD_Record",
    "PV_Inv_Error_COD1", "PV_Inv_Error_COD2", "DD_Error_COD", "Hybrid_IconL", "Hybrid_IconH",
    "Error_Code", "Battery_SOC", "Invert Frequency", "Grid Frequency", "PBat")
RT2_LABELS = ("PV_Inv_Error_COD3_Record", "DD_Error_COD2_Record")
BMS_LABELS = ("Voltage", "Current", "SOC", "MaxTemperature", "Cycle Count", "Status", "Error",
              "Module Number", "BMS Info", "BMS Max Cell", "BMS Min Cell", "BMS BaudRate")
assert len(RT_LABELS) == 48

ID_BASE, RTC_BASE, RS_BASE, RRS_BASE, RT_BASE, RT2_BASE, BMS_BASE = (
    0x0001, 0x0040, 0x0090, 0x00A0, 0x00B0, 0x00F0, 0x0200)
MODULE_BASE, MODULE_REGS, MODULES = 0x0238, 56, 16
HALF = MODULE_REGS // 2
SIGNED = ("Load Power", "Grid Power", "PBat")

# Writable blocks: first register -> (register count, registers the block
# checksum in the last one covers).
WRITES = {ID_BASE: (15, 10), RTC_BASE: (16, 6), RS_BASE: (16, 15), RRS_BASE: (16, 5)}

# Values a scenario may set, by block key ("id", "rs", ...) and label;
# HW_Ver and Model separately.
BLOCKS = {
    "id": ("Grid_Voltage", "HW_Ver", "Model", "SN_Hi", "SN_Lo", "Year", "Month", "Date",
           "Inverter_Ver", "DD_Ver", "EEPROM_Ver", "Display_Ver", "Flags1", "Flags2"),
    "rs": RS_LABELS, "rrs": RRS_LABELS, "rt": RT_LABELS + RT2_LABELS, "bms": BMS_LABELS,
}


def defaults(serial):
    """Plausible values of every block for a serial: distinct, inside every
    limit the records apply, no error word set."""
    sn = bytes.fromhex(serial)
    rt = {"Inv_Temp": 412, "PV1_Temp": 385, "PV2_Temp": 377, "DD_Temp": 401,
          "PV1_Voltage": 352, "PV1_Current": 812, "PV1_Power": 2858, "PV2_Voltage": 348,
          "PV2_Current": 790, "PV2_Power": 2749, "Load Voltage": 231, "Load Current": 1204,
          "Load Power": 2781, "Grid Voltage": 229, "Grid Current": 1733, "Grid Power": 3969,
          "Battery Voltage": 512, "Battery Current": 153, "Bus Voltage": 3801,
          "Bus Current": 42, "PV Total Power": 5607, "PV Today EnergyH": 0,
          "PV Today EnergyL": 2314, "PV Total EnergyH": 12, "PV Total EnergyL": 3456,
          "Bat Total EnergyH": 3, "Bat Total EnergyL": 1207, "Load Total EnergyH": 8,
          "Load Total EnergyL": 999, "GridFeed_TotalH": 5, "GridFeed_TotalL": 4321,
          "GridCharge_TotalH": 1, "GridCharge_TotalL": 17, "External_Power": 12,
          "Sys_State": 3, "PV_Inv_Error_COD1_Record": 0, "PV_Inv_Error_COD2_Record": 0,
          "DD_Error_COD_Record": 0, "PV_Inv_Error_COD1": 0, "PV_Inv_Error_COD2": 0,
          "DD_Error_COD": 0, "Hybrid_IconL": 0x1C17, "Hybrid_IconH": 0x0265,
          "Error_Code": 0, "Battery_SOC": 87, "Invert Frequency": 600, "Grid Frequency": 599,
          "PBat": 784, "PV_Inv_Error_COD3_Record": 0, "DD_Error_COD2_Record": 0}
    return {
        "id": {"Grid_Voltage": 1, "HW_Ver": 0x12, "Model": int(serial[6:8], 16) & 0xFF,
               "SN_Hi": sn[4] << 8 | sn[5], "SN_Lo": sn[6] << 8 | sn[7], "Year": 2023,
               "Month": 4, "Date": 21, "Inverter_Ver": 0x0110, "DD_Ver": 0x0203,
               "EEPROM_Ver": 7, "Display_Ver": 0x0105, "Flags1": 0x0001, "Flags2": 0x0201},
        "rs": {"Mode": 1, "StarHour": 22, "StarMin": 30, "EndHour": 6, "EndMin": 15,
               "Multi Module Setting": 0, "Battery Type": 3, "Battery Current": 50,
               "Battery Shutdown Voltage": 460, "Battery Floating Voltage": 548,
               "Battery Reserve Percentage": 20, "Peak Shaving Power": 35,
               "Start Frequency": 602, "End Frequency": 615, "Feed-in Power": 46},
        "rrs": {"Charge": 0, "Charge Power": 30, "Discharge Power": 28,
                "Ramp Rate Percentage": 15, "Degree Lead/Lag": 105, "Volt/VAr Q(V)": 2,
                "AC Coupling Power": 40},
        "rt": rt,
        "bms": {"Voltage": 5124, "Current": 1530, "SOC": 86, "MaxTemperature": 31,
                "Cycle Count": 212, "Status": 0x11, "Error": 0, "Module Number": 16,
                "BMS Info": 5, "BMS Max Cell": 3342, "BMS Min Cell": 3311,
                "BMS BaudRate": 9600},
    }


def module_default(module, k):
    """Register k (0..55) of battery module 1..16."""
    return (module << 10 | k << 3 | module % 8) & 0xFFFF


def block_checksum(regs, covered):
    """The last register of a written block: the CRC of the data bytes of
    the first covered registers, its first-sent byte as the high byte."""
    data = b"".join(bytes((r >> 8, r & 0xFF)) for r in regs[:covered])
    crc = crc16(data)
    return (crc & 0xFF) << 8 | crc >> 8


def _clock(text, where):
    if text is None:
        return datetime.datetime(2024, 1, 1, 0, 0, 0)
    try:
        return datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S")
    except (TypeError, ValueError):
        raise ScenarioError("%s: clock must be \"YYYY-MM-DD HH:MM:SS\", not %r" % (where, text))


class Hybrid:
    """Register maps and behaviour of one hybrid inverter."""

    def __init__(self, serial, desc, where):
        self.where = where
        self.values = defaults(serial)
        for key, labels in BLOCKS.items():
            given = desc.get(key, {})
            if not isinstance(given, dict):
                raise ScenarioError("%s: \"%s\" must be an object of label: value" % (where, key))
            for label, value in given.items():
                if label not in labels:
                    raise ScenarioError("%s: %s has no field %r (known: %s)"
                                        % (where, key, label, ", ".join(labels)))
                v = _number(value, "%s %s %s" % (where, key, label))
                if not -0x8000 <= v <= 0xFFFF:
                    raise ScenarioError("%s %s %s: value %d out of range" % (where, key, label, v))
                self.values[key][label] = v & 0xFFFF
        for label in ("HW_Ver", "Model"):
            if self.values["id"][label] > 0xFF:
                raise ScenarioError("%s: id %s is one byte" % (where, label))
        self.clock = _clock(desc.get("clock"), where)
        self.clock_runs = bool(desc.get("clock_runs", False))
        self.clock_set_at = time.monotonic()
        self.modules = self._modules(desc.get("modules", {}))
        self.silences = self._silences(desc.get("bms_silent", []))
        self.holding = self._registers()

    def _modules(self, given):
        if not isinstance(given, dict):
            raise ScenarioError("%s: modules must be an object of module: [56 values]" % self.where)
        mods = {m: [module_default(m, k) for k in range(MODULE_REGS)] for m in range(1, MODULES + 1)}
        for key, values in given.items():
            m = _number(key, "%s module" % self.where)
            if m not in mods or not isinstance(values, list) or len(values) != MODULE_REGS:
                raise ScenarioError("%s: module %r needs 56 register values (modules 1..16)"
                                    % (self.where, key))
            mods[m] = [_number(v, "%s module %d" % (self.where, m)) & 0xFFFF for v in values]
        return mods

    def _silences(self, given):
        if not isinstance(given, list):
            raise ScenarioError("%s: bms_silent must be a list" % self.where)
        out = []
        for k, s in enumerate(given):
            w = "%s bms_silent %d" % (self.where, k + 1)
            if not isinstance(s, dict):
                raise ScenarioError("%s must be an object" % w)
            mods = s.get("modules", "all")
            if mods == "all":
                mods = list(range(1, MODULES + 1))
            if not isinstance(mods, list) or any(m not in range(1, MODULES + 1) for m in mods):
                raise ScenarioError("%s: modules must be \"all\" or a list of 1..16" % w)
            half = s.get("half", "first")
            halves = {"first": (0,), "last": (1,), "both": (0, 1)}.get(half)
            if halves is None:
                raise ScenarioError("%s: half must be first, last or both" % w)
            window = {key: s[key] for key in ("from", "to", "from_s", "to_s", "while_file") if key in s}
            out.append((set(mods), halves, Window(window, w), {}))
        return out

    def _registers(self):
        v = self.values
        regs = {}
        ident = dict(v["id"])
        ident["HW_Ver/Model"] = ident["HW_Ver"] << 8 | ident["Model"]
        for base, labels, block in ((ID_BASE, ID_LABELS, ident), (RS_BASE, RS_LABELS, v["rs"]),
                                    (RRS_BASE, RRS_LABELS, v["rrs"]), (RT_BASE, RT_LABELS, v["rt"]),
                                    (RT2_BASE, RT2_LABELS, v["rt"]), (BMS_BASE, BMS_LABELS, v["bms"])):
            for k, label in enumerate(labels):
                regs[base + k] = block[label] if label else 0
        # The written blocks end in their checksum register.
        for base, (count, covered) in WRITES.items():
            for a in range(base, base + count):
                regs.setdefault(a, 0)
        for m, values in self.modules.items():
            for k, value in enumerate(values):
                regs[MODULE_BASE + MODULE_REGS * (m - 1) + k] = value
        self._clock_registers(regs, self.clock)
        return regs

    @staticmethod
    def _clock_registers(regs, c):
        for k, value in enumerate((c.second, c.minute, c.hour, c.day, c.month, c.year)):
            regs[RTC_BASE + k] = value

    def now(self):
        """The device clock."""
        if not self.clock_runs:
            return self.clock
        return self.clock + datetime.timedelta(seconds=int(time.monotonic() - self.clock_set_at))

    def before_read(self):
        self._clock_registers(self.holding, self.now())

    def silent(self, start, count):
        """True when a read of one half of a battery module is to go unanswered."""
        offset = start - MODULE_BASE
        if offset < 0 or offset % HALF or count != HALF or offset >= MODULE_REGS * MODULES:
            return False
        module, half = offset // MODULE_REGS + 1, offset % MODULE_REGS // HALF
        quiet = False
        for mods, halves, window, counts in self.silences:
            if module in mods and half in halves:
                n = counts[(module, half)] = counts.get((module, half), 0) + 1
                quiet = quiet or window.applies(n)
        return quiet

    def write(self, start, count, regs):
        """A block write: None when taken, else the exception code. The
        device takes only whole blocks whose checksum holds."""
        if start not in WRITES:
            return ILLEGAL_ADDRESS
        want, covered = WRITES[start]
        if count != want or regs[-1] != block_checksum(regs, covered):
            return ILLEGAL_VALUE
        if start == RTC_BASE:
            s, mi, h, d, mo, y = regs[:6]
            try:
                clock = datetime.datetime(y, mo, d, h, mi, s)
            except ValueError:
                return ILLEGAL_VALUE
            self.clock, self.clock_set_at = clock, time.monotonic()
        for k, value in enumerate(regs):
            self.holding[start + k] = value
        return None
