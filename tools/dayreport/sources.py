"""The files of one plant day: where they are below the storage roots, and
readers for the hourly BMS files, the system log, the device list and the
MIList. Every reader returns what it could read and a list of problems."""
import datetime
import os
import re

# Storage roots the families choose, and the folder of the device list and
# MIList, as logical paths of the gateway.
STORAGE_ROOTS = ("/mnt", "/tmp/run/mountd/sda1", "/tmp/sdcard", "/tmp/test")
LIST_FOLDER = "/tmp"
KIND_FOLDERS = {"LOG": "XML/LOG", "ERRLOG": "XML/ERRLOG", "ENV": "XML/ENV"}
MAX_FILE = 64 << 20   # no file of the tree is near this; a bigger one is cut and reported

DAY = re.compile(r"\d{8}$")
SLOT = re.compile(r"(\d\d)(\d\d)$")


def host_path(logical):
    """A gateway path on this machine: the sandbox root in front when set."""
    return os.environ.get("DLZ655_ROOT", "") + logical


def default_roots():
    return [host_path(r) for r in STORAGE_ROOTS if os.path.isdir(host_path(r))]


def valid_day(name):
    if not DAY.match(name):
        return False
    try:
        datetime.date(int(name[:4]), int(name[4:6]), int(name[6:]))
    except ValueError:
        return False
    return True


def days_present(roots):
    days = set()
    for root in roots:
        for sub in list(KIND_FOLDERS.values()) + ["BMS", "SYSLOG"]:
            try:
                names = os.listdir(os.path.join(root, sub))
            except OSError:
                continue
            days.update(n for n in names if valid_day(n) and os.path.isdir(os.path.join(root, sub, n)))
    return sorted(days)


def read_text(path, problems, what=None):
    """The file's text (bytes as latin-1, so nothing is refused), or None
    when it cannot be read; problems get (path, message)."""
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_FILE + 1)
    except OSError as e:
        problems.append((path, "cannot be read: %s" % (e.strerror or e)))
        return None
    if len(data) > MAX_FILE:
        problems.append((path, "larger than %d bytes; only the start was read" % MAX_FILE))
        data = data[:MAX_FILE]
    return data.decode("latin-1")


def slot_files(roots, kind, day, problems):
    """{minute of day: [paths]} of the day's slot files of a kind, roots in order."""
    found = {}
    for root in roots:
        folder = os.path.join(root, KIND_FOLDERS[kind], day)
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            continue
        for name in names:
            path = os.path.join(folder, name)
            m = SLOT.match(name)
            if not m or int(m.group(1)) > 23 or int(m.group(2)) > 59 or not os.path.isfile(path):
                problems.append((path, "not a slot file name (HHMM)"))
                continue
            found.setdefault(int(m.group(1)) * 60 + int(m.group(2)), []).append(path)
    return found


def hour_files(roots, sub, day, pattern, problems):
    """[(path, match)] of the files of a day folder whose names match pattern."""
    out = []
    for root in roots:
        folder = os.path.join(root, sub, day)
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            continue
        for name in names:
            m = pattern.match(name)
            path = os.path.join(folder, name)
            if m and int(m.group("hour")) <= 23 and os.path.isfile(path):
                out.append((path, m))
            else:
                problems.append((path, "unexpected file name"))
    return out


# ---- BMS files ---------------------------------------------------------------------

BMS_NAME = re.compile(r"(?P<sn>.+)_(?P<hour>\d\d)$")
BMS_FIRST, BMS_LAST = 0x238, 0x5B7
BMS_HEADER = "time,from/end address" + "".join(",0x%03X" % a for a in range(BMS_FIRST, BMS_LAST + 1))
BMS_RANGE = "0x238-0x5B7"
MODULE_CELLS = 56
_BMS_TIME = re.compile(r"(\d{4}-\d\d-\d\d) (\d\d):(\d\d):00$")
_BMS_CELL = re.compile(r"0x[0-9A-F]{4}$")
# A row without line end (module 16 not read) runs into the next row's time
# stamp, which the row format writes without a comma before it.
_BMS_GLUED = re.compile(r"(0x[0-9A-F]{4})(\d{4}-\d\d-\d\d \d\d:\d\d:00)$")


class BmsRow:
    __slots__ = ("minute", "cells", "zero_modules", "line")

    def __init__(self, minute, line):
        self.minute = minute          # minute of day, None without time stamp
        self.cells = 0                # register cells
        self.zero_modules = 0         # modules whose 56 registers are all 0
        self.line = line

    @property
    def modules(self):
        return self.cells // MODULE_CELLS


_BMS_ROW = re.compile(r"(\d{4}-\d\d-\d\d) (\d\d):(\d\d):00,0x238-0x5B7((?:,0x[0-9A-F]{4})*)$")
_ZERO_MODULE = ",0x0000" * MODULE_CELLS
CELL_CHARS = 7   # ",0xHHHH"


def _whole_row(line, number, day_iso, hour, problems):
    """A line that is exactly one row, or None."""
    m = _BMS_ROW.match(line)
    if not m:
        return None
    if m.group(1) != day_iso or int(m.group(2)) != hour:
        problems.append("line %d: row time %s %s:%s does not belong to this file"
                        % (number, m.group(1), m.group(2), m.group(3)))
    row = BmsRow(int(m.group(2)) * 60 + int(m.group(3)), number)
    cells = m.group(4)
    row.cells = len(cells) // CELL_CHARS
    step = MODULE_CELLS * CELL_CHARS
    row.zero_modules = sum(1 for k in range(row.modules) if cells[k * step:(k + 1) * step] == _ZERO_MODULE)
    return row


def _irregular_rows(line, number, day_iso, hour, problems):
    """The rows of a line that is not one whole row: several rows run
    together, a row without time stamp, empty or unreadable cells."""
    rows = []
    tokens = line.split(",")
    row, zeros = None, 0
    i = 0
    while i < len(tokens):
        t = tokens[i]
        glued = _BMS_GLUED.match(t)
        if glued and row is not None and i + 1 < len(tokens) and tokens[i + 1] == BMS_RANGE:
            tokens[i:i + 1] = [glued.group(1), glued.group(2)]
            t = tokens[i]
        m = _BMS_TIME.match(t)
        if m and i + 1 < len(tokens) and tokens[i + 1] == BMS_RANGE:
            if row is not None:
                problems.append("line %d: row %s has no line end; the next row follows on the "
                                "same line (module 16 not read)" % (number, _hhmm(row.minute)))
            if m.group(1) != day_iso or int(m.group(2)) != hour:
                problems.append("line %d: row time %s does not belong to this file" % (number, t))
            row, zeros = BmsRow(int(m.group(2)) * 60 + int(m.group(3)), number), 0
            rows.append(row)
            i += 2
            continue
        if row is None:
            if i == 0 and t == "":
                problems.append("line %d: row without time stamp (module 1 not read)" % number)
                row, zeros = BmsRow(None, number), 0
                rows.append(row)
                i += 1
                continue
            problems.append("line %d: unreadable %r" % (number, t[:40]))
            break
        if _BMS_CELL.match(t):
            row.cells += 1
            zeros = zeros + 1 if t == "0x0000" else 0
            if row.cells % MODULE_CELLS == 0 and zeros >= MODULE_CELLS:
                row.zero_modules += 1
        elif t == "":
            problems.append("line %d: empty cell after %d cells of row %s" % (number, row.cells, _hhmm(row.minute)))
        else:
            problems.append("line %d: cell %r is not a register value" % (number, t[:20]))
        i += 1
    return rows


def parse_bms(text, day_iso, hour):
    """(rows, problems) of one hourly BMS file. A module that could not be
    read is missing from its row, so a short row is reported, not guessed at."""
    problems = []
    lines = text.split("\n")
    ended = lines[-1] == ""
    if ended:
        lines.pop()
    if not lines:
        return [], ["empty file"]
    start = 0
    if lines[0] == BMS_HEADER:
        start = 1
    elif lines[0].startswith("time,"):
        problems.append("header line is not the register list 0x238 to 0x5B7")
        start = 1
    else:
        problems.append("no header line")
    rows = []
    for number in range(start, len(lines)):
        row = _whole_row(lines[number], number + 1, day_iso, hour, problems)
        if row is not None:
            rows.append(row)
        else:
            rows += _irregular_rows(lines[number], number + 1, day_iso, hour, problems)
    for row in rows:
        n = row.cells
        if n > 16 * MODULE_CELLS:
            problems.append("row %s has %d register cells, more than 16 modules" % (_hhmm(row.minute), n))
        elif n % MODULE_CELLS:
            problems.append("row %s has %d register cells, not whole modules of %d"
                            % (_hhmm(row.minute), n, MODULE_CELLS))
        elif n < 16 * MODULE_CELLS:
            problems.append("row %s has %d of 16 modules (the others could not be read)"
                            % (_hhmm(row.minute), row.modules))
    if not ended:
        problems.append("last line has no line end (module 16 not read, or the file was cut off)")
    return rows, problems


def _hhmm(minute):
    return "--:--" if minute is None else "%02d:%02d" % divmod(minute, 60)


# ---- system log ----------------------------------------------------------------------

SYSLOG_NAME = re.compile(r"(?P<hour>\d\d)$")
_SYSLOG_LINE = re.compile(r"(\d\d):(\d\d):(\d\d), (.*)$")


def parse_syslog(text):
    """([(second of day, message)], problems) of one hour file."""
    problems = []
    entries = []
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    elif lines[-1]:
        problems.append("last line has no line end (cut off)")
    bad = 0
    for number, line in enumerate(lines, 1):
        m = _SYSLOG_LINE.match(line)
        if not m or int(m.group(1)) > 23 or int(m.group(2)) > 59 or int(m.group(3)) > 60:
            bad += 1
            if bad <= 3:
                problems.append("line %d is not a time-stamped entry: %r" % (number, line[:60]))
            continue
        entries.append((int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3)), m.group(4)))
    if bad > 3:
        problems.append("%d lines in all are not time-stamped entries" % bad)
    return entries, problems


# ---- device list and MIList ----------------------------------------------------------

_DEVLIST_LINE = re.compile(r"(\d{3}) <SN>([^<]*)</SN> <STATE>(-?\d+)</STATE> <DEVICE>([^<]*)</DEVICE> (.*)$")
_ENERGY_ID = re.compile(r'<ENERGY><record dev_id="(-?\d+)"')


def parse_device_list(text):
    """([dict(addr, sn, state, device, dev_id)], problems)."""
    entries, problems = [], []
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    elif lines[-1]:
        problems.append("last line has no line end (cut off)")
    for number, line in enumerate(lines, 1):
        m = _DEVLIST_LINE.match(line)
        if not m:
            problems.append("line %d is not a device line: %r" % (number, line[:60]))
            continue
        e = _ENERGY_ID.match(m.group(5))
        entries.append({"addr": int(m.group(1)), "sn": m.group(2), "state": int(m.group(3)),
                        "device": m.group(4), "dev_id": int(e.group(1)) if e else None})
    return entries, problems


_MILIST_RECORD = re.compile(r"<record>(.*?)</record>", re.S)
_MILIST_TAG = re.compile(r"<(\w+)>([^<]*)</\1>")


def parse_milist(text):
    """([{tag: text}], problems)."""
    problems = []
    if not text.startswith("<records>\n"):
        problems.append("does not begin with <records>")
    if not text.endswith("</records>"):
        problems.append("does not end with </records> (cut off?)")
    entries = [dict(_MILIST_TAG.findall(m.group(1))) for m in _MILIST_RECORD.finditer(text)]
    for number, e in enumerate(entries, 1):
        for need in ("port", "slaveId", "Manufacturer", "dev_id"):
            if need not in e:
                problems.append("record %d has no <%s>" % (number, need))
    return entries, problems


def latest_milist(folder):
    try:
        names = sorted(n for n in os.listdir(folder) if re.match(r"MIList_\d{8}_\d{6}$", n))
    except OSError:
        return None
    return os.path.join(folder, names[-1]) if names else None
