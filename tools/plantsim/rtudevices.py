"""Register maps of the Modbus-RTU field devices that sit on a port of the
gateway: CyberPower single-phase inverters (input registers) and ADtek CS1
temperature sensors (holding registers), built from values set by their
labels. The generic slave of modbus.py answers for them."""
from protocols import ScenarioError

# CyberPower: serial text, power values, event words.
CP_SN_BASE, CP_SN_REGS = 0x1008, 8
CP_POWER_BASE, CP_POWER_REGS = 0x1038, 52
CP_EVENT_BASE, CP_EVENT_REGS = 0x10C6, 8
# label -> (offset from 0x1038, 32 bits: low word first).
CP_POWER = {
    "Today kWh": (0, True), "System Life kWh": (4, True),
    "Input1 Volt": (0x28, False), "Input1 Curr": (0x29, False), "Input1 Watt": (0x2A, False),
    "Input2 Volt": (0x2B, False), "Input2 Curr": (0x2C, False), "Input2 Watt": (0x2D, False),
    "AC Volt": (0x30, False), "AC Curr": (0x31, False), "AC Watt": (0x32, False),
    "AC Freq": (0x33, False),
}
CP_EVENTS = tuple("I_Event_%d_Vendor" % k for k in range(1, 9))
CP_DEFAULT_POWER = {
    "Today kWh": 12345, "System Life kWh": 9876543, "Input1 Volt": 3521, "Input1 Curr": 812,
    "Input1 Watt": 2859, "Input2 Volt": 3377, "Input2 Curr": 790, "Input2 Watt": 2668,
    "AC Volt": 2302, "AC Curr": 1204, "AC Watt": 2771, "AC Freq": 6001,
}

# ADtek CS1: raw temperature and its number of decimal places.
AD_TEMP, AD_POINT = 0x0000, 0x0008


def _value(v, what, bits=16):
    if isinstance(v, str):
        try:
            v = int(v, 0)
        except ValueError:
            raise ScenarioError("%s: %r is not a number" % (what, v))
    if isinstance(v, bool) or not isinstance(v, int) or not 0 <= v < 1 << bits:
        raise ScenarioError("%s: %r is not a number of %d bits" % (what, v, bits))
    return v


def _labelled(desc, key, labels, where):
    given = desc.get(key, {})
    if not isinstance(given, dict):
        raise ScenarioError("%s: \"%s\" must be an object of label: value" % (where, key))
    for label in given:
        if label not in labels:
            raise ScenarioError("%s: %s has no field %r (known: %s)"
                                % (where, key, label, ", ".join(labels)))
    return given


def cyberpower(desc, address, where):
    """The input registers of one inverter. `serial`: text of up to 16
    characters (the registers after it hold zero bytes), or `serial_hex`:
    the 16 bytes as they are; `power` by dump label (the two energies are
    32-bit Wh counts, sent low word first); `events` by word name.
    Power registers that carry no value hold a filler that names their
    offset (0x7E00 + offset), so a read from the wrong place shows."""
    if "serial_hex" in desc:
        try:
            sn = bytes.fromhex("".join(str(desc["serial_hex"]).split()))
        except ValueError as e:
            raise ScenarioError("%s: serial_hex: %s" % (where, e))
        if len(sn) != 2 * CP_SN_REGS:
            raise ScenarioError("%s: serial_hex must be 16 bytes" % where)
    else:
        text = desc.get("serial", "CP1P%012d" % address)
        if not isinstance(text, str) or len(text) > 2 * CP_SN_REGS or not text.isascii():
            raise ScenarioError("%s: serial must be a text of at most 16 characters" % where)
        sn = text.encode().ljust(2 * CP_SN_REGS, b"\0")
    regs = {CP_SN_BASE + k: sn[2 * k] << 8 | sn[2 * k + 1] for k in range(CP_SN_REGS)}

    for k in range(CP_POWER_REGS):
        regs[CP_POWER_BASE + k] = 0x7E00 + k
    power = dict(CP_DEFAULT_POWER)
    power.update(_labelled(desc, "power", CP_POWER, where))
    for label, (offset, wide) in CP_POWER.items():
        v = _value(power[label], "%s power %s" % (where, label), 32 if wide else 16)
        regs[CP_POWER_BASE + offset] = v & 0xFFFF
        if wide:
            regs[CP_POWER_BASE + offset + 1] = v >> 16

    events = _labelled(desc, "events", CP_EVENTS, where)
    for k, label in enumerate(CP_EVENTS):
        regs[CP_EVENT_BASE + k] = _value(events.get(label, 0), "%s events %s" % (where, label))
    return regs


def adtek(desc, where):
    """The holding registers of one sensor: `temperature` (raw count,
    default 2345) and `point` (decimal places, default 2)."""
    return {AD_TEMP: _value(desc.get("temperature", 2345), "%s temperature" % where),
            AD_POINT: _value(desc.get("point", 2), "%s point" % where)}
