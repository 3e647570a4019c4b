"""The power-line coordinator and the maker's devices behind it, both
generations: slotted discovery, address allocation and removal (generation
2), the coordinator's white list, status and serial-addressed reads
(generation 3), the micro-inverter register maps and the hybrid inverter
(hybrid.py)."""
import hybrid
from faults import Active, FaultPlan, Window
from modbus import ILLEGAL_ADDRESS, ILLEGAL_FUNCTION, ILLEGAL_VALUE, _number, exception, parse_registers
from protocols import ScenarioError, register
from rtu import crc_ok, with_crc

COORDINATOR = 1          # generation-3 coordinator address
ANNOUNCE_LEN = 13        # 00 00 08 S0..S7 CRC
ALLOC_ACK = bytes((0x00, 0xFF, 0x00, 0x01, 0x01, 0x06))

# Generation-3 commands whose frames carry their total length in byte 2.
V3_CODES = (0x30, 0x31, 0x32, 0x33, 0x36, 0x40, 0x41, 0x42, 0x43, 0x45,
            0x48, 0x49, 0x4A, 0x4B, 0x4D, 0x4E)
V3_ACKS = (0x40, 0x42, 0x43, 0x4A, 0x4B, 0x4D, 0x4E)   # answered with an acknowledgement
_SHORT = list(range(4, 17))


# ---- micro-inverter register maps ------------------------------------------------

ID_BASE = 0x0001
ID_LABELS = ("Customer", "Model", "SN Hi", "SN Lo", "Years", "Month", "Data", "Device",
             None, "FW VER")
POWER_BASE = 0x0200
POWER_LABELS = (
    "Temperature", "Date", "Hour", "Minute", "Ch1_EacH", "Ch1_EacL", None,
    "Ch2_EacH", "Ch2_EacL", None, "Total_EacH", "Total_EacL", None,
    "Ch1_Pac", "Ch2_Pac", "Ch1_Vpv", "Ch1_Ipv", "Ch1_Ppv", None, "Vac",
    "Total_Iac", "Total_Pac", None, "Fac", "Error_Code1", "Error_Code2",
    "Pre1_Code1", "Pre1_Code2", "Pre2_Code1", "Pre2_Code2",
    "Ch2_Vpv", "Ch2_Ipv", "Ch2_Ppv")
assert len(POWER_LABELS) == 33


def model_code(serial):
    """Characters 5 to 8 of the serial text as a hexadecimal number."""
    try:
        return int(serial[4:8], 16)
    except ValueError:
        return 0


def mi_registers(serial, desc, where):
    """The identification block, the power block and the device code of a
    micro-inverter: defaults that fit its serial, then the scenario's
    "id" and "power" values by label."""
    channels = desc.get("channels")
    if channels is None:
        channels = 2 if model_code(serial) > 2 else 1
    if channels not in (1, 2):
        raise ScenarioError("%s: channels must be 1 or 2" % where)
    sn = bytes.fromhex(serial)
    ident = {"Customer": 1, "Model": model_code(serial) & 0xFFFF,
             "SN Hi": sn[4] << 8 | sn[5], "SN Lo": sn[6] << 8 | sn[7],
             "Years": 2023, "Month": 6, "Data": 15, "Device": channels, "FW VER": 0x0105}
    ch2 = channels == 2
    power = {"Temperature": 253, "Date": 5, "Hour": 10, "Minute": 15,
             "Ch1_EacH": 1, "Ch1_EacL": 2345,
             "Ch2_EacH": 1 if ch2 else 0, "Ch2_EacL": 1111 if ch2 else 2345,
             "Total_EacH": 2 if ch2 else 1, "Total_EacL": 3456 if ch2 else 2345,
             "Ch1_Pac": 1500, "Ch2_Pac": 1450 if ch2 else 0,
             "Ch1_Vpv": 352, "Ch1_Ipv": 430, "Ch1_Ppv": 1513, "Vac": 2301,
             "Total_Iac": 1280 if ch2 else 652, "Total_Pac": 2950 if ch2 else 1500,
             "Fac": 6000, "Error_Code1": 0, "Error_Code2": 0,
             "Pre1_Code1": 0, "Pre1_Code2": 0, "Pre2_Code1": 0, "Pre2_Code2": 0,
             "Ch2_Vpv": 349 if ch2 else 0, "Ch2_Ipv": 421 if ch2 else 0,
             "Ch2_Ppv": 1469 if ch2 else 0}
    for block, labels, values in (("id", ID_LABELS, ident), ("power", POWER_LABELS, power)):
        given = desc.get(block, {})
        if not isinstance(given, dict):
            raise ScenarioError("%s: \"%s\" must be an object of label: value" % (where, block))
        for label, value in given.items():
            if label not in labels or label is None:
                raise ScenarioError("%s: %s has no register %r (known: %s)"
                                    % (where, block, label, ", ".join(l for l in labels if l)))
            v = _number(value, "%s %s %s" % (where, block, label))
            if not -0x8000 <= v <= 0xFFFF:
                raise ScenarioError("%s %s %s: value %d out of range" % (where, block, label, v))
            values[label] = v & 0xFFFF
    regs = {}
    for base, labels, values in ((ID_BASE, ID_LABELS, ident), (POWER_BASE, POWER_LABELS, power)):
        for k, label in enumerate(labels):
            regs[base + k] = values[label] if label else 0
    return regs


# Register builders by device kind: the registers, and the kind's own
# behaviour for reads and writes (None: plain registers).
def hybrid_registers(serial, desc, where):
    model = hybrid.Hybrid(serial, desc, where)
    return model.holding, model


KINDS = {"mi": lambda serial, desc, where: (mi_registers(serial, desc, where), None),
         "hybrid": hybrid_registers}


# ---- devices ------------------------------------------------------------------------

def parse_serial(text, where):
    if not isinstance(text, str) or len(text) != 16:
        raise ScenarioError("%s: serial must be 16 hexadecimal characters, not %r" % (where, text))
    try:
        bytes.fromhex(text)
    except ValueError:
        raise ScenarioError("%s: serial %r is not hexadecimal" % (where, text))
    return text.upper()


class Device:
    """One device of the maker behind the coordinator."""

    def __init__(self, desc, where, clock):
        if not isinstance(desc, dict):
            raise ScenarioError("%s must be an object" % where)
        self.serial = parse_serial(desc.get("serial"), where)
        self.sn = bytes.fromhex(self.serial)
        where = "%s (serial %s)" % (where, self.serial)
        self.where = where
        kind = desc.get("kind", "mi")
        if kind not in KINDS:
            raise ScenarioError("%s: unknown kind %r (known: %s)" % (where, kind, ", ".join(sorted(KINDS))))
        self.kind = kind
        self.holding, self.model = KINDS[kind](self.serial, desc, where)
        self.holding.update(parse_registers(desc.get("holding"), where + " holding"))
        self.faults = FaultPlan(desc.get("faults"), where)
        # Generation 2: the bus address held (None: unregistered).
        addr = desc.get("address")
        if addr is not None:
            addr = _number(addr, "%s address" % where)
            if not 1 <= addr <= 253:
                raise ScenarioError("%s: address %d outside 1..253" % (where, addr))
        self.address = addr
        slot = desc.get("slot")
        if slot is not None and not isinstance(slot, dict):
            slot = _number(slot, "%s slot" % where)
        elif isinstance(slot, dict):
            slot = {_number(k, "%s slot count" % where): _number(v, "%s slot" % where)
                    for k, v in slot.items()}
        self.slot_spec = slot
        self.slot = None         # slot picked in the current sweep
        self.appear_after = desc.get("appear_after")
        if self.appear_after is not None:
            self.appear_after = _number(self.appear_after, "%s appear_after" % where)
        appear = {}
        if desc.get("appear_after_s") is not None:
            appear["from_s"] = desc["appear_after_s"]
        if desc.get("appear_file") is not None:
            appear["while_file"] = desc["appear_file"]
        self.appear = Window(appear, where + " appear")
        # Taken off the plant while this flag file exists.
        leave = desc.get("leave_file")
        self.leave = Window({"while_file": leave}, where + " leave") if leave is not None else None
        self.clock = clock
        self.appeared = False

    def present(self):
        """On the line: once its appearance condition holds, for good,
        except while its leave flag file exists."""
        if self.leave is not None and self.leave.applies(1):
            return False
        if not self.appeared:
            if self.appear_after is not None and self.clock.frames <= self.appear_after:
                return False
            if not self.appear.applies(1):
                return False
            self.appeared = True
        return True

    def pick_slot(self, count):
        s = self.slot_spec
        if isinstance(s, dict):
            s = s.get(count)
        if s is None:
            s = int(self.serial, 16)
        self.slot = s % count if count else None

    def read(self, fc, start, count):
        """Register data (bytes), an exception code, or None for silence."""
        if self.model is not None:
            if self.model.silent(start, count):
                return None
            self.model.before_read()
        if not 1 <= count <= 125:
            return ILLEGAL_VALUE
        if any(a not in self.holding for a in range(start, start + count)):
            return ILLEGAL_ADDRESS
        data = bytearray()
        for a in range(start, start + count):
            data += bytes((self.holding[a] >> 8, self.holding[a] & 0xFF))
        return bytes(data)


class Clock:
    """Frames seen on the port, for "appear_after"."""
    frames = 0


def announcement(sn):
    return with_crc(bytes((0, 0, 8)) + sn)


@register("coordinator")
class Coordinator:
    def __init__(self, port_no, config):
        where = "port %s" % port_no
        self.where = where
        gen = config.get("generation", 2)
        if gen not in (2, 3):
            raise ScenarioError("%s: generation must be 2 or 3" % where)
        self.generation = gen
        self.clock = Clock()
        devices = config.get("devices", [])
        if not isinstance(devices, list):
            raise ScenarioError("%s: \"devices\" must be a list" % where)
        self.devices = []
        for k, desc in enumerate(devices):
            dev = Device(desc, "%s device %d" % (where, k + 1), self.clock)
            if any(d.serial == dev.serial for d in self.devices):
                raise ScenarioError("%s: serial %s appears twice" % (where, dev.serial))
            if dev.address is not None and any(d.address == dev.address for d in self.devices):
                raise ScenarioError("%s: address %d appears twice" % (where, dev.address))
            self.devices.append(dev)
        coord = config.get("coordinator", {})
        if not isinstance(coord, dict):
            raise ScenarioError("%s: \"coordinator\" must be an object" % where)
        self.faults = FaultPlan(coord.get("faults"), where + " coordinator")
        wl = coord.get("white_list")
        if wl is None:
            wl = [d.serial for d in self.devices]
        if not isinstance(wl, list):
            raise ScenarioError("%s: white_list must be a list of serials" % where)
        self.white_list = [bytes.fromhex(parse_serial(s, where + " white_list")) for s in wl]
        joins = coord.get("joins", [])
        if not isinstance(joins, list):
            raise ScenarioError("%s: joins must be a list" % where)
        self.joins = []
        for k, j in enumerate(joins):
            jw = "%s join %d" % (where, k + 1)
            if not isinstance(j, dict) or "serial" not in j:
                raise ScenarioError("%s needs a \"serial\"" % jw)
            window = {key: j[key] for key in ("from_s", "while_file") if key in j}
            self.joins.append((bytes.fromhex(parse_serial(j["serial"], jw)), Window(window, jw)))
        self.checksum = coord.get("checksum")
        if self.checksum is not None:
            self.checksum = _number(self.checksum, where + " checksum") & 0xFFFF
        busy = coord.get("busy", [])
        if not isinstance(busy, list):
            raise ScenarioError("%s: busy must be a list of windows" % where)
        self.busy = [Window(b, "%s busy %d" % (where, k + 1)) for k, b in enumerate(busy)]
        self.status_queries = 0
        self.idle_status = _number(coord.get("status", 0x01), where + " status") & 0xDF
        self.rejoin_ack_len = coord.get("rejoin_ack_length", 14)
        if self.rejoin_ack_len not in (14, 15):
            raise ScenarioError("%s: rejoin_ack_length must be 14 or 15" % where)
        self.collision = config.get("collision", "merge")
        if self.collision not in ("merge", "sequence"):
            raise ScenarioError("%s: collision must be \"merge\" or \"sequence\"" % where)
        self.sweep = None        # slot count of the current sweep
        self.slot = 0            # slot of the next offline query

    # -- framing ---------------------------------------------------------------
    def lengths(self, buf, i):
        if i + 1 >= len(buf):
            return []
        fc = buf[i + 1]
        if fc in (0x00, 0x03, 0x04, 0x05, 0x06, 0xFE):
            return [8]
        if fc == 0xFF:
            return [19]
        if fc == 0x10:
            return [9 + buf[i + 6]] if i + 6 < len(buf) else []
        if fc in V3_CODES:
            if i + 2 >= len(buf):
                return []
            return [buf[i + 2]] if buf[i + 2] >= 5 else []
        return _SHORT

    # -- dispatch --------------------------------------------------------------
    def exchange(self, frame):
        self.clock.frames += 1
        addr, fc = frame[0], frame[1]
        if self.generation == 3 and addr == COORDINATOR and fc in V3_CODES:
            return self._v3(frame)
        if self.generation == 2:
            # A generation-2 coordinator knows none of the white-list,
            # status, rejoin and clear commands: they go unanswered.
            if fc == 0x00 and addr == 0:
                return self._offline_query(frame)
            if fc == 0xFF and addr == 0:
                return self._allocation(frame)
            if fc == 0xFE:
                return self._removal(frame)
            if addr != 0:
                return self._register_request(frame)
        return None

    def _present(self):
        return [d for d in self.devices if d.present()]

    # -- generation 2 ----------------------------------------------------------
    def _offline_query(self, frame):
        """Slot 0 is the answer to the sync query itself (read by the daemon
        2 s later); the k-th offline query after it is slot k. Past slot
        N - 1 the sweep is over and nobody announces."""
        if frame[2:5] == b"\x00\x05\x00":
            self.sweep = frame[5]
            self.slot = 0
            for d in self._present():
                d.pick_slot(self.sweep)
        elif frame[2:6] == b"\x00\x00\x00\x04":
            if self.sweep is None:
                return None
            self.slot += 1
        else:
            return None
        coord = self.faults.begin(0x00)
        if coord.silent or self.sweep is None or self.slot >= self.sweep:
            return None
        parts, actives = [], []
        for d in self._present():
            if d.address is not None or d.slot != self.slot:
                continue
            act = d.faults.begin(0x00)
            if act.silent:
                continue
            ann = announcement(d.sn)
            if len([1 for f in act.faults if f.kind == "bad_crc"]):
                ann = ann[:-2] + bytes((ann[-2] ^ 0xFF, ann[-1] ^ 0x5A))
            parts.append((d, ann))
            actives.append(act)
        if not parts:
            return None
        note = {"slot": self.slot, "announce": [d.serial for d, _ in parts]}
        if len(parts) == 1:
            # One device: its own faults shape the answer (its CRC is spoilt once, there).
            return (Active(coord.faults + actives[0].faults, coord.seed),
                    announcement(parts[0][0].sn), note)
        if self.collision == "sequence":
            answer = b"".join(a for _, a in parts)
        else:
            merged = bytearray(ANNOUNCE_LEN)
            for _, a in parts:
                for k, b in enumerate(a):
                    merged[k] |= b
            if crc_ok(merged):           # an overlay must never pass as one device
                merged[-1] ^= 0x01
            answer = bytes(merged)
            note["collision"] = True
        return coord, answer, note

    def _allocation(self, frame):
        if frame[2:7] != b"\x00\x01\x00\x05\x0A" or frame[15] != frame[16]:
            return None
        sn, addr = bytes(frame[7:15]), frame[15]
        for d in self._present():
            if d.sn == sn:
                act = d.faults.begin(0xFF)
                if act.silent:
                    return None
                d.address = addr
                return act, with_crc(ALLOC_ACK), {"serial": d.serial, "address": addr}
        return None

    def _removal(self, frame):
        if frame[2:6] != b"\x00\x02\x00\x00":
            return None
        if frame[0] == 0:
            # Heard by every device on the line; not counted as a request.
            for d in self._present():
                d.address = None
            return None
        for d in self._present():
            if d.address == frame[0]:
                if not d.faults.begin(0xFE).silent:
                    d.address = None
                break
        return None

    def _register_request(self, frame):
        if frame[1] not in (0x03, 0x04, 0x05, 0x06, 0x10):
            return None       # not a device function: nobody hears it
        dev = next((d for d in self._present() if d.address == frame[0]), None)
        if dev is None:
            return None
        fc = frame[1]
        act = dev.faults.begin(fc)
        if act.silent:
            return None
        addr = frame[0]
        if act.exception is not None:
            return act, exception(addr, fc, act.exception), None
        if fc == 0x03:
            data = dev.read(fc, frame[2] << 8 | frame[3], frame[4] << 8 | frame[5])
            if data is None:
                return None
            if isinstance(data, int):
                return act, exception(addr, fc, data), None
            return act, with_crc(bytes((addr, fc, len(data))) + data), None
        if fc == 0x10:
            start, count = frame[2] << 8 | frame[3], frame[4] << 8 | frame[5]
            if not 1 <= count <= 123 or frame[6] != 2 * count:
                return act, exception(addr, fc, ILLEGAL_VALUE), None
            regs = [frame[7 + 2 * k] << 8 | frame[8 + 2 * k] for k in range(count)]
            if dev.model is not None:
                refused = dev.model.write(start, count, regs)
                if refused is not None:
                    return act, exception(addr, fc, refused), {"refused": refused}
            elif any(a not in dev.holding for a in range(start, start + count)):
                return act, exception(addr, fc, ILLEGAL_ADDRESS), None
            for k in range(count):
                dev.holding[start + k] = regs[k]
            # What the device now holds, for a test to check against.
            return act, with_crc(frame[:6]), {"written": {"start": start, "registers": regs}}
        return act, exception(addr, fc, ILLEGAL_FUNCTION), None

    # -- generation 3 ----------------------------------------------------------
    def _v3(self, frame):
        fc = frame[1]
        if frame[2] != len(frame):
            return None
        coord = self.faults.begin(fc)
        if coord.silent:
            return None
        self._join()
        if fc in (0x33, 0x36):
            return self._v3_read(frame, coord)
        if fc == 0x30 and len(frame) == 14:
            count = len(self.white_list)
            checksum = self.checksum if self.checksum is not None else \
                sum(sum(s) for s in self.white_list) & 0xFFFF
            return coord, self._v3_answer(0x30, bytes((count >> 8, count & 0xFF,
                                                       checksum >> 8, checksum & 0xFF))), None
        if fc == 0x31 and len(frame) == 14:
            start, n = frame[8] << 8 | frame[9], frame[10] << 8 | frame[11]
            page = self.white_list[start:start + min(n, 30)]   # a length byte holds 30 serials
            return coord, self._v3_answer(0x31, b"".join(page)), {"page": [start, len(page)]}
        if fc == 0x32 and len(frame) == 14:
            self.status_queries += 1
            busy = any(w.applies(self.status_queries) for w in self.busy)
            status = self.idle_status | (0x20 if busy else 0)
            return coord, self._v3_answer(0x32, bytes((status,)) + bytes(9)), {"busy": busy}
        if fc in (0x42, 0x43):
            return self._v3_change(frame, coord)
        if fc == 0x40:
            self.white_list = []
            return coord, self._ack(fc), None
        if fc in (0x4B, 0x4D):
            dev = self._by_tail(frame[3:8])
            if dev is None or dev.sn not in self.white_list:
                return None
            # The re-register command answers as 0x4B whichever code asked.
            return coord, self._ack(0x4B, frame[3:8]), {"serial": dev.serial}
        if fc in (0x4A, 0x4E):
            ack = self._ack(fc)
            if fc == 0x4E:
                body = bytearray(ack[:-2])
                body[2] = 15
                ack = with_crc(body) if self.rejoin_ack_len == 14 else with_crc(body + b"\x00")
            return coord, ack, None
        return None

    def _join(self):
        """Serials that join the list once their window holds, for good."""
        for sn, window in list(self.joins):
            if window.applies(1):
                if sn not in self.white_list:
                    self.white_list.append(sn)
                self.joins.remove((sn, window))

    @staticmethod
    def _v3_answer(fc, data, header=bytes(6)):
        n = 9 + len(data) + 2
        return with_crc(bytes((COORDINATOR, fc, n)) + bytes(header) + data)

    def _ack(self, fc, tail=bytes(5)):
        """14-byte acknowledgement: header, three data bytes, CRC."""
        return self._v3_answer(fc, b"\x00\x00\x01", bytes(tail) + b"\x00")

    def _by_tail(self, tail):
        return next((d for d in self._present() if d.sn[3:] == bytes(tail)), None)

    def _v3_change(self, frame, coord):
        n = frame[10] << 8 | frame[11]
        if frame[12] != (8 * n) & 0xFF or len(frame) != 8 * n + 15:
            return None
        serials = [bytes(frame[13 + 8 * k:21 + 8 * k]) for k in range(n)]
        if frame[1] == 0x42:
            for s in serials:
                if s not in self.white_list:
                    self.white_list.append(s)
        else:
            self.white_list = [s for s in self.white_list if s not in serials]
        return coord, self._ack(frame[1]), {"serials": [s.hex().upper() for s in serials]}

    def _v3_read(self, frame, coord):
        if len(frame) != 14:
            return None
        tail = frame[3:8]
        dev = self._by_tail(tail)
        if dev is None or dev.sn not in self.white_list:
            return None
        act = dev.faults.begin(frame[1])
        active = Active(coord.faults + act.faults, act.seed)
        if active.silent:
            return None
        count = frame[10] << 8 | frame[11]
        data = dev.read(0x03, frame[8] << 8 | frame[9], count)
        if data is None or isinstance(data, int):
            return None       # the coordinator has no exception answer
        # Answered as 0x33 also to the 0x36 retry; header: the serial tail
        # and the data byte count.
        return active, self._v3_answer(0x33, data, bytes(tail) + bytes((len(data),))), \
            {"serial": dev.serial}

