"""One plant day read from the storage tree: the devices with their records
slot by slot, the error and storage codes, the BMS rows, the system log and
every problem met on the way."""
import collections
import decimal
import math
import os

import codes
import slotfile
import sources

# Values kept from the records (everything else in a record is not drawn).
WANTED = {"ac_power", "dc_power", "dcv_1", "dcv_2", "Inv_Temp", "PV1_Temp", "PV2_Temp",
          "DD_Temp", "soc", "BMS_SOC", "PBattery", "PGrid_A", "total_KWH", "daily_KWH",
          "Temperature"}
COUNTERS = ("total_KWH", "daily_KWH")
HYBRID_TAGS = {"soc", "PBattery", "VGrid_A", "Sys_State", "BMS_SOC", "Pbat_Total"}
STATUS = {"0": "ok", "1": "offline", "2": "error"}
# Worst first: what a device's slot shows when its channels differ.
SEVERITY = ("error", "offline", "novalues", "ok")
FAMILY_ORDER = {"CZ655": 0, "CyberPower": 1, "ADtek_CS1": 2}


class Device:
    def __init__(self, key, family):
        self.key = key
        self.family = family
        self.serial = ""            # the full serial text when known
        self.kind_hints = set()     # hybrid, mi, dual (native devices)
        self.port = None
        self.address = None
        self.dev_ids = set()
        self.listed = []            # where the device lists name it
        self.list_state = None      # STATE of the device list (its latest cycle)
        self.status = {}            # minute -> {channel: ok|offline|error|novalues}
        self.values = collections.defaultdict(dict)   # (tag, channel) -> {minute: float}
        self.counters = collections.defaultdict(list)  # (tag, channel) -> [(minute, Decimal)]
        self.codes = collections.defaultdict(list)  # minute -> [(channel, code)]
        self.bms = {}               # minute -> BmsRow
        self.answered = 0           # records with values

    @property
    def kind(self):
        h = self.kind_hints
        if self.family == "CyberPower":
            return "CyberPower-1P"
        if self.family == "ADtek_CS1":
            return "ADtek CS1 sensor"
        if "hybrid" in h:
            return "hybrid inverter"
        if "dual" in h:
            return "micro-inverter, 2 channels"
        if "mi" in h:
            return "micro-inverter"
        return "native device, kind unknown"

    @property
    def name(self):
        if self.family == "CZ655":
            return self.serial or "?" + self.key[1]
        if self.family == "CyberPower":
            return self.serial or "CyberPower dev_id %s" % self.key[1]
        return "ADtek dev_id %s" % self.key[1]

    @property
    def channels(self):
        return sorted({ch for per in self.status.values() for ch in per}) or [""]

    def slot_status(self, minute):
        per = self.status.get(minute)
        if not per:
            return None
        return min(per.values(), key=SEVERITY.index)

    def energy(self):
        """(kWh as Decimal or None, how it was found)."""
        daily = self.counters.get(("daily_KWH", ""))
        if daily:
            return max(daily)[1], "last daily_KWH of the day"
        total, used = decimal.Decimal(0), False
        for (tag, channel), readings in sorted(self.counters.items()):
            if tag != "total_KWH":
                continue
            used = True
            readings = sorted(readings)
            for (m0, a), (m1, b) in zip(readings, readings[1:]):
                if b >= a:
                    total += b - a
        if not used:
            return None, ""
        return total, "rise of total_KWH over the day"

    def counter_drops(self):
        out = []
        for (tag, channel), readings in sorted(self.counters.items()):
            readings = sorted(readings)
            for (m0, a), (m1, b) in zip(readings, readings[1:]):
                if b < a:
                    out.append("%s%s went back from %s to %s at %s"
                               % (tag, " of channel " + channel if channel else "", a, b, hhmm(m1)))
        return out


def hhmm(minute):
    return "%02d:%02d" % divmod(minute, 60)


class Day:
    def __init__(self, roots, day, sample_time=None, list_folder=None):
        self.roots = list(roots)
        self.day = day
        self.day_iso = "%s-%s-%s" % (day[:4], day[4:6], day[6:])
        self.problems = []          # (path, message)
        self.devices = {}
        self.files = {k: {} for k in sources.KIND_FOLDERS}  # kind -> minute -> ok|damaged|unusable
        self.sys_codes = collections.defaultdict(set)      # storage code -> minutes
        self.syslog_hours = {}      # hour -> [lines, failure lines]
        self.syslog_failures = collections.Counter()
        self.syslog_first = {}
        self.storage_events = collections.defaultdict(set)  # event -> minutes
        self.duplicates = []
        self.slot_paths = collections.defaultdict(list)   # minute -> paths used
        self._read_slot_files()
        self.sample_time, self.sample_time_inferred = self._sample_time(sample_time)
        self._read_bms()
        self._read_syslog()
        self._read_lists(list_folder)
        self._make_grid()

    # ---- devices -------------------------------------------------------------------
    def device(self, key, family):
        d = self.devices.get(key)
        if d is None:
            d = self.devices[key] = Device(key, family)
        return d

    def native(self, sn15):
        return self.device(("N", sn15), "CZ655")

    def ordered_devices(self):
        return sorted(self.devices.values(),
                      key=lambda d: (FAMILY_ORDER[d.family],
                                     d.address if d.address is not None else 1 << 20, d.name))

    # ---- slot files ----------------------------------------------------------------
    def _read_slot_files(self):
        for kind in sources.KIND_FOLDERS:
            found = sources.slot_files(self.roots, kind, self.day, self.problems)
            for minute, paths in sorted(found.items()):
                path, records = self._best_copy(paths)
                if records is None:
                    continue
                for r in records:
                    self._check_date(path, minute, r)
                    getattr(self, "_take_" + kind.lower())(minute, r, path)

    def _best_copy(self, paths):
        """The copy of a slot with the fewest problems (a failed copy to the
        stick leaves the slot in the fallback tree too)."""
        parsed = []
        for path in paths:
            problems = []
            text = sources.read_text(path, problems)
            if text is None:
                self.problems.extend(problems)
                continue
            records, found = slotfile.parse(text)
            parsed.append((len(found), -len(records), path, text, records, found))
        if not parsed:
            return None, None
        parsed.sort(key=lambda p: p[:3])
        _, _, path, text, records, found = parsed[0]
        for other in parsed[1:]:
            if other[3] != text:
                self.duplicates.append((other[2], path))
        self.problems.extend((path, p) for p in found)
        kind = self._kind_of(path)
        minute = self._minute_of(path)
        self.files[kind][minute] = "ok" if not found else ("damaged" if records else "unusable")
        self.slot_paths[minute].append(path)
        return path, records

    @staticmethod
    def _kind_of(path):
        return os.path.basename(os.path.dirname(os.path.dirname(path)))

    @staticmethod
    def _minute_of(path):
        name = os.path.basename(path)
        return int(name[:2]) * 60 + int(name[2:])

    def _check_date(self, path, minute, r):
        want = "%s %s:00" % (self.day_iso, hhmm(minute))
        if r.date != want:
            self.problems.append((path, "record at byte %d is dated %s (slot %s)" % (r.offset, r.date, want)))

    def _values(self, d, minute, r, channel, path, tags):
        got = 0
        for tag in WANTED.intersection(tags):
            text = tags[tag]
            try:
                value = float(text)
            except ValueError:
                value = math.nan
            if not math.isfinite(value):
                self.problems.append((path, "record at byte %d: %s is %r, not a number" % (r.offset, tag, text)))
                continue
            got += 1
            if tag in COUNTERS:
                # kWh are summed as the decimals written, so the day's energy is exact
                d.counters[(tag, channel)].append((minute, decimal.Decimal(text)))
            else:
                d.values[(tag, channel)][minute] = value
        return got

    def _take_log(self, minute, r, path):
        tags = dict(r.tags)
        status = tags.get("Status")
        has_values = len(tags) > (status is not None)
        channel = codes.native_channel_of_log(r.dev_id, r.sn)
        if "daily_KWH" in tags or channel is None:
            d = self.device(("CP", r.dev_id), "CyberPower")
            channel = ""
            if r.sn:
                d.serial = r.sn
        else:
            d = self.native(r.sn[1:])
            if channel:
                d.kind_hints.add("dual")
            else:
                d.serial = r.sn
            if "Ver_MI" in tags:
                d.kind_hints.add("mi")
            if not HYBRID_TAGS.isdisjoint(tags):
                d.kind_hints.add("hybrid")
        d.dev_ids.add(r.dev_id)
        if status not in STATUS:
            self.problems.append((path, "record at byte %d (sn %r) has %s" % (
                r.offset, r.sn, "no Status" if status is None else "Status %r" % status)))
            state = "novalues"
        else:
            state = STATUS[status]
            if state == "ok" and not has_values:
                state = "novalues"
        d.status.setdefault(minute, {})[channel] = state
        if has_values and self._values(d, minute, r, channel, path, tags):
            d.answered += 1

    def _take_errlog(self, minute, r, path):
        channel = codes.native_channel_of_errlog(r.dev_id, r.sn)
        if channel is None:
            d = self.device(("CP", r.dev_id), "CyberPower")
            channel = ""
        else:
            d = self.native(r.sn[1:])
            d.serial = r.sn
        d.dev_ids.add(r.dev_id)
        for tag, text in r.tags:
            if tag != "code":
                self.problems.append((path, "record at byte %d: <%s> in an ERRLOG record" % (r.offset, tag)))
                continue
            if codes.code_class(text) == "storage":
                self.sys_codes[text].add(minute)
            d.codes[minute].append((channel, text))

    def _take_env(self, minute, r, path):
        d = self.device(("AD", r.dev_id), "ADtek_CS1")
        d.dev_ids.add(r.dev_id)
        extra = [tag for tag, _ in r.tags if tag != "Temperature"]
        if extra:
            self.problems.append((path, "record at byte %d: unexpected <%s>" % (r.offset, extra[0])))
        tags = dict(r.tags)
        if "Temperature" in tags and self._values(d, minute, r, "", path, tags):
            d.status.setdefault(minute, {})[""] = "ok"
            d.answered += 1
        else:
            d.status.setdefault(minute, {})[""] = "offline"

    # ---- the sample grid -------------------------------------------------------------
    def slot_minutes(self):
        return sorted({m for kind in self.files.values() for m in kind})

    def _sample_time(self, given):
        if given:
            return given, False
        g = 60
        for m in self.slot_minutes():
            g = math.gcd(g, m % 60)
        return g, True

    def _make_grid(self):
        st = self.sample_time
        regular = [h * 60 + m for h in range(24) for m in range(0, 60, st)]
        present = self.slot_minutes()
        off = [m for m in present if m % 60 % st]
        for m in off:
            for path in self.slot_paths[m]:
                self.problems.append((path, "slot %s is not on the %d-minute grid" % (hhmm(m), st)))
        self.grid = sorted(set(regular) | set(off))
        if present:
            self.first, self.last = present[0], present[-1]
            self.x0 = self.first // 60 * 60
            self.x1 = min(1440, (self.last // 60 + 1) * 60)
        else:
            self.first = self.last = None
            self.x0, self.x1 = 0, 1440

    def data_slot(self, minute):
        """True when a LOG or ENV file of the slot gave records."""
        return any(self.files[k].get(minute) in ("ok", "damaged") for k in ("LOG", "ENV"))

    def missing_slots(self):
        """(inside the first..last span, before it, after it) grid minutes
        for which the plant has no LOG or ENV records at all."""
        if self.first is None:
            return [], list(self.grid), []
        inside = [m for m in self.grid if self.first <= m <= self.last and not self.data_slot(m)]
        return (inside, [m for m in self.grid if m < self.first], [m for m in self.grid if m > self.last])

    def gap_reason(self, device, minute):
        """Why a device has no record in a slot."""
        kind = "ENV" if device.family == "ADtek_CS1" else "LOG"
        state = self.files[kind].get(minute)
        if state is None:
            return "no slot file"
        if state != "ok":
            return "slot file damaged"
        return "not in the slot file"

    def _read(self, path, parse, *args):
        """What parse makes of the file's text, None when it cannot be read;
        its problems are noted either way."""
        problems = []
        text = sources.read_text(path, problems)
        self.problems.extend(problems)
        if text is None:
            return None
        result, found = parse(text, *args)
        self.problems.extend((path, p) for p in found)
        return result

    # ---- BMS -------------------------------------------------------------------------
    def _read_bms(self):
        for path, m in sources.hour_files(self.roots, "BMS", self.day, sources.BMS_NAME, self.problems):
            rows = self._read(path, sources.parse_bms, self.day_iso, int(m.group("hour")))
            if rows is None:
                continue
            sn = m.group("sn")
            d = self.native(sn[1:])
            d.serial = sn
            d.kind_hints.add("hybrid")
            for row in rows:
                if row.minute is not None:
                    d.bms[row.minute] = row

    # ---- system log -------------------------------------------------------------------
    def _read_syslog(self):
        for path, m in sources.hour_files(self.roots, "SYSLOG", self.day, sources.SYSLOG_NAME, self.problems):
            entries = self._read(path, sources.parse_syslog)
            if entries is None:
                continue
            hour = int(m.group("hour"))
            counts = self.syslog_hours.setdefault(hour, [0, 0])
            for second, message in entries:
                counts[0] += 1
                if is_failure(message):
                    counts[1] += 1
                    self.syslog_failures[message] += 1
                    self.syslog_first.setdefault(message, second)
                event = storage_event(message)
                if event:
                    self.storage_events[event].add(self.slot_at(second // 60))

    def slot_at(self, minute):
        """The slot a moment belongs to: the latest slot start at or before it."""
        st = self.sample_time
        return minute // 60 * 60 + minute % 60 // st * st

    # ---- device list and MIList -----------------------------------------------------
    def _read_lists(self, folder):
        self.list_files = []
        if folder is None:
            return
        path = os.path.join(folder, "DeviceList")
        if os.path.exists(path):
            self._read_device_list(path)
        else:
            self.problems.append((path, "missing (no device addresses or kinds from it)"))
        path = sources.latest_milist(folder)
        if path:
            self._read_milist(path)
        else:
            self.problems.append((os.path.join(folder, "MIList_*"), "missing (no ports from it)"))

    def _read_device_list(self, path):
        entries = self._read(path, sources.parse_device_list)
        if entries is None:
            return
        self.list_files.append(path)
        for e in entries:
            device = e["device"]
            if device.startswith("Morvek"):
                d = self.native(e["sn"][1:])
                d.serial = d.serial or e["sn"]
                d.kind_hints.add({"Morvek-Hybrid": "hybrid", "Morvek-MI": "mi"}.get(device, "unknown"))
            elif device.startswith("CyberPower"):
                d = self._listed_other("CyberPower", e["dev_id"], e["sn"], e["addr"])
            elif device.startswith("ADtek"):
                d = self._listed_other("ADtek_CS1", e["dev_id"], None, e["addr"])
            else:
                self.problems.append((path, "unknown device kind %r" % device))
                continue
            d.address = e["addr"]
            d.list_state = e["state"]
            d.listed.append("device list")

    def _listed_other(self, family, dev_id, sn, addr):
        prefix = "CP" if family == "CyberPower" else "AD"
        if dev_id is None:
            for d in self.devices.values():
                if d.family == family and ((sn and d.serial == sn) or d.address == addr):
                    return d
            return self.device((prefix, "address %d" % addr), family)
        d = self.device((prefix, dev_id), family)
        if sn:
            d.serial = d.serial or sn
        return d

    def _read_milist(self, path):
        entries = self._read(path, sources.parse_milist)
        if entries is None:
            return
        self.list_files.append(path)
        for e in entries:
            maker = e.get("Manufacturer", "")
            try:
                dev_id = int(e.get("dev_id", ""))
            except ValueError:
                dev_id = None
            if maker == "MORVEK" and e.get("OriSn"):
                d = self.native(e["OriSn"][1:])
                d.serial = d.serial or e["OriSn"]
                if e.get("OtherType") == "2":
                    d.kind_hints.add("hybrid")
                elif e.get("sn", "")[:1] in ("A", "B") and e.get("sn") != e["OriSn"]:
                    d.kind_hints.add("dual")
            elif maker == "CyberPower" and dev_id is not None:
                d = self.device(("CP", dev_id), "CyberPower")
                d.serial = d.serial or e.get("sn", "")
            elif maker == "ADtek" and dev_id is not None:
                d = self.device(("AD", dev_id), "ADtek_CS1")
            else:
                self.problems.append((path, "record of unknown maker %r" % maker))
                continue
            d.port = e.get("port", d.port)
            if e.get("slaveId", "").isdigit() and d.address is None:
                d.address = int(e["slaveId"])
            if "MIList" not in d.listed:
                d.listed.append("MIList")

    # ---- summary ------------------------------------------------------------------------
    def summary(self):
        devices = self.ordered_devices()
        total = decimal.Decimal(0)
        for d in devices:
            e, _ = d.energy()
            if e is not None:
                total += e
        inside, before, after = self.missing_slots()
        return {
            "devices_seen": len(devices),
            "never_answered": [d for d in devices if not d.answered],
            "slots_missing": len(inside),
            "slots_before": len(before),
            "slots_after": len(after),
            "total_energy": total,
            "problem_files": len({p for p, _ in self.problems}),
        }


def is_failure(message):
    return any(w in message for w in ("Fail", "fail", "No Response", "CRC Error"))


STORAGE_OPS = ("SaveLogXML()", "SaveErrorLogXML()", "SaveEnvXML()", "SaveBMS()")


def storage_event(message):
    """The storage outcome a system-log line tells, or None."""
    if not any(op in message for op in STORAGE_OPS):
        return None
    if message.endswith(" : write to tmp OK"):
        return "written to /tmp/test instead"
    if message.endswith(" : write to tmp Fail") or message.endswith(" : open tmp Fail"):
        return "fallback to /tmp/test failed"
    if " : open /tmp/tmp" in message:
        return "staging file could not be opened"
    if message.endswith(" Fail") and (" : write " in message or " : open " in message):
        return "write to storage failed"
    return None


def ranges(minutes, grid):
    """[(first, last, count)] of runs of minutes that follow each other on the grid."""
    index = {m: i for i, m in enumerate(grid)}
    out = []
    last = None
    for m in sorted(minutes):
        i = index[m]
        if out and i == last + 1:
            out[-1] = (out[-1][0], m, out[-1][2] + 1)
        else:
            out.append((m, m, 1))
        last = i
    return out
