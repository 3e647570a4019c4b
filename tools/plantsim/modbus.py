"""Modbus-RTU slaves: read holding (0x03) and input (0x04) registers, write
multiple registers (0x10), standard exception answers, broadcast writes;
register maps by device kind (CyberPower inverters, ADtek sensors)."""
import rtudevices
from faults import FaultPlan
from protocols import ScenarioError, register
from rtu import with_crc

ILLEGAL_FUNCTION, ILLEGAL_ADDRESS, ILLEGAL_VALUE = 1, 2, 3

# Request lengths of the standard functions whose shape is fixed.
_FIXED = {0x01: 8, 0x02: 8, 0x03: 8, 0x04: 8, 0x05: 8, 0x06: 8,
          0x07: 4, 0x0B: 4, 0x0C: 4, 0x11: 4}
_UNKNOWN = list(range(4, 17))


def _number(v, what):
    if isinstance(v, str):
        try:
            v = int(v, 0)
        except ValueError:
            raise ScenarioError("%s: %r is not a number" % (what, v))
    if isinstance(v, bool) or not isinstance(v, int):
        raise ScenarioError("%s: %r is not a number" % (what, v))
    return v


def parse_registers(desc, where):
    """{"0": 2345, "0x10": [1, 2, 3], "7": -5} -> {address: unsigned 16-bit value}.

    A list fills consecutive registers from its key; a negative value is
    stored as its two's complement, so signed registers read naturally."""
    if desc is None:
        return {}
    if not isinstance(desc, dict):
        raise ScenarioError("%s must be an object of register: value" % where)
    regs = {}
    for key, value in desc.items():
        addr = _number(key, "%s register %r" % (where, key))
        values = value if isinstance(value, list) else [value]
        for k, v in enumerate(values):
            a = addr + k
            v = _number(v, "%s register %d" % (where, a))
            if not 0 <= a <= 0xFFFF or not -0x8000 <= v <= 0xFFFF:
                raise ScenarioError("%s register %d: value %d out of range" % (where, a, v))
            regs[a] = v & 0xFFFF
    return regs


class Device:
    def __init__(self, desc, where):
        if not isinstance(desc, dict):
            raise ScenarioError("%s must be an object" % where)
        self.address = _number(desc.get("address"), "%s address" % where)
        if not 1 <= self.address <= 247:
            raise ScenarioError("%s: address %d outside 1..247" % (where, self.address))
        where = "%s (address %d)" % (where, self.address)
        kind = desc.get("kind")
        self.holding, self.input = {}, {}
        if kind == "cyberpower":
            self.input = rtudevices.cyberpower(desc, self.address, where)
        elif kind == "adtek":
            self.holding = rtudevices.adtek(desc, where)
        elif kind is not None:
            raise ScenarioError("%s: kind %r is none of cyberpower, adtek" % (where, kind))
        # Raw registers go over those of the kind.
        self.holding.update(parse_registers(desc.get("holding"), where + " holding"))
        self.input.update(parse_registers(desc.get("input"), where + " input"))
        self.faults = FaultPlan(desc.get("faults"), where)


def exception(addr, function, code):
    return with_crc(bytes((addr, function | 0x80, code)))


@register("modbus")
class ModbusSlaves:
    def __init__(self, port_no, config):
        where = "port %s" % port_no
        devices = config.get("devices", [])
        if not isinstance(devices, list):
            raise ScenarioError("%s: \"devices\" must be a list" % where)
        self.devices = {}
        for k, desc in enumerate(devices):
            dev = Device(desc, "%s device %d" % (where, k + 1))
            if dev.address in self.devices:
                raise ScenarioError("%s: address %d appears twice" % (where, dev.address))
            self.devices[dev.address] = dev

    def lengths(self, buf, i):
        if i + 1 >= len(buf):
            return []
        fc = buf[i + 1]
        if fc in _FIXED:
            return [_FIXED[fc]]
        if fc in (0x0F, 0x10):
            return [9 + buf[i + 6]] if i + 6 < len(buf) else []
        # An unknown function still gets its exception answer; short lengths
        # only, since every length tried is a chance for garbage to pass.
        return _UNKNOWN

    def device_for(self, frame):
        return self.devices.get(frame[0])

    @staticmethod
    def register_of(frame):
        """The first register a read or write names (faults may be limited to it)."""
        return frame[2] << 8 | frame[3] if frame[1] in (0x03, 0x04, 0x06, 0x10) else None

    def broadcast(self, frame):
        """Address 0: writes reach every device, and none answers."""
        if frame[0] == 0 and frame[1] == 0x10:
            for dev in self.devices.values():
                if not dev.faults.begin(0x10).silent:
                    self._write(dev, frame)

    def answer(self, dev, frame, active):
        addr, fc = frame[0], frame[1]
        if active.exception is not None:
            return exception(addr, fc, active.exception)
        if fc in (0x03, 0x04):
            return self._read(dev, frame)
        if fc == 0x10:
            code = self._write(dev, frame)
            if code:
                return exception(addr, fc, code)
            return with_crc(frame[:6])
        return exception(addr, fc, ILLEGAL_FUNCTION)

    def _read(self, dev, frame):
        regs = dev.holding if frame[1] == 0x03 else dev.input
        start = frame[2] << 8 | frame[3]
        count = frame[4] << 8 | frame[5]
        if not 1 <= count <= 125:
            return exception(frame[0], frame[1], ILLEGAL_VALUE)
        if any(a not in regs for a in range(start, start + count)):
            return exception(frame[0], frame[1], ILLEGAL_ADDRESS)
        body = bytearray((frame[0], frame[1], 2 * count))
        for a in range(start, start + count):
            body += bytes((regs[a] >> 8, regs[a] & 0xFF))
        return with_crc(body)

    def _write(self, dev, frame):
        """Applies a 0x10 request; 0 or the exception code."""
        start = frame[2] << 8 | frame[3]
        count = frame[4] << 8 | frame[5]
        if not 1 <= count <= 123 or frame[6] != 2 * count:
            return ILLEGAL_VALUE
        if any(a not in dev.holding for a in range(start, start + count)):
            return ILLEGAL_ADDRESS
        for k in range(count):
            dev.holding[start + k] = frame[7 + 2 * k] << 8 | frame[8 + 2 * k]
        return 0
