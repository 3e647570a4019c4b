"""The day as one self-contained HTML page: inline CSS and SVG, no script,
no font or image from elsewhere, laid out for a phone as well as a desk."""
import collections
import html
import math

import codes
import day as daymod

W, H = 600, 150                 # chart size in SVG units
L, R, T, B = 52, 592, 8, 126    # plot area
X0, X1 = L + 6, R - 6           # where the first and last minute lie, off the frame
STRIP_H = 16
PALETTE = ("#1f6fb4", "#d9480f", "#2b8a3e", "#7048e8", "#c2255c", "#0b7285", "#e67700", "#495057")
STATE_COLOURS = {"ok": "#40c057", "error": "#e03131", "offline": "#495057", "novalues": "#fab005"}
STATE_NAMES = {"ok": "answered", "error": "answered, reports an error", "offline": "off line",
               "novalues": "record without values"}
FILE_COLOURS = {"ok": "#40c057", "damaged": "#fab005", "unusable": "#e03131"}
MAX_PROBLEMS = 300
MAX_OFFLINE_ROWS = 20

CSS = """
*{box-sizing:border-box}
body{font:15px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;
color:#212529;background:#fff;margin:0 auto;max-width:78em;padding:.6em}
h1{font-size:1.4em;margin:.2em 0}h2{font-size:1.15em;margin:1.2em 0 .4em;border-bottom:1px solid #dee2e6}
h3{font-size:1em;margin:0 0 .2em;word-break:break-all}h4{font-size:.85em;font-weight:600;margin:.5em 0 0}
.sum{display:grid;grid-template-columns:repeat(auto-fill,minmax(11em,1fr));gap:.4em}
.sum div{background:#f1f3f5;border-radius:6px;padding:.4em .6em}.sum b{display:block;font-size:1.35em}
.cards{display:grid;grid-template-columns:repeat(auto-fill,minmax(21em,1fr));gap:.7em}
.card{border:1px solid #dee2e6;border-radius:6px;padding:.5em}
.facts{font-size:.82em;color:#495057;margin:0}
svg{display:block;width:100%;height:auto}
svg text{font-size:15px;fill:#495057}
svg.strip{height:12px}
.hours{position:relative;height:1.2em;font-size:.72em;color:#495057}
.hours span{position:absolute;transform:translateX(-50%)}
.hours span.first{transform:none}.hours span.last{transform:translateX(-100%)}
.scroll table{min-width:42em}td{white-space:nowrap}td.w{white-space:normal;min-width:12em}
.axis{stroke:#adb5bd;stroke-width:1;fill:none}.tick{stroke:#e9ecef;stroke-width:1}
.line{fill:none;stroke-width:2px;stroke-linejoin:round;stroke-linecap:round;vector-effect:non-scaling-stroke}
.dot{fill:none;stroke-width:6px;stroke-linecap:round;vector-effect:non-scaling-stroke}
.frame{fill:#fff;stroke:#ced4da;stroke-width:1}
.key{font-size:.78em;color:#495057}.key span{display:inline-block;margin-right:.8em}
.key i{display:inline-block;width:.9em;height:.9em;border-radius:2px;margin-right:.25em;vertical-align:-.1em}
.row{display:grid;grid-template-columns:minmax(6em,13em) 1fr;gap:.4em;align-items:center;font-size:.8em}
.row span{overflow-wrap:anywhere}
.scroll{overflow-x:auto}
table{border-collapse:collapse;font-size:.82em;width:100%}
th,td{border-bottom:1px solid #e9ecef;padding:.2em .4em;text-align:left;vertical-align:top}
td.n,th.n{text-align:right;white-space:nowrap}
.prob{font-size:.85em;margin:.3em 0}.prob b{word-break:break-all}.prob ul{margin:.1em 0 .4em;padding-left:1.2em}
.bad{color:#c92a2a}.muted{color:#868e96}
"""


def esc(text):
    return html.escape(str(text), quote=True)


def hhmm(minute):
    return "24:00" if minute == 1440 else daymod.hhmm(minute)


def fmt(value, digits=3):
    if value is None:
        return "–"
    return ("%.*f" % (digits, value)).rstrip("0").rstrip(".") if digits else "%d" % value


class Frame:
    """The time axis shared by every figure of the page."""

    def __init__(self, x0, x1, grid):
        self.x0, self.x1 = x0, x1
        self.grid = [m for m in grid if x0 <= m < x1]
        self.index = {m: i for i, m in enumerate(self.grid)}

    def x(self, minute):
        return X0 + (minute - self.x0) * (X1 - X0) / (self.x1 - self.x0)

    def slot_end(self, minute):
        i = self.index[minute]
        return self.grid[i + 1] if i + 1 < len(self.grid) else self.x1

    def hours(self):
        span = (self.x1 - self.x0) // 60
        step = 1 if span <= 6 else 3 if span <= 12 else 6
        return range(self.x0, self.x1 + 1, step * 60)


def nice_range(lo, hi, zero):
    """An axis range around the values on round steps: (low, high, step)."""
    if zero:
        lo, hi = min(lo, 0.0), max(hi, 0.0)
    if hi - lo < 1e-9:
        pad = abs(hi) * 0.1 or 1.0
        lo, hi = lo - pad, hi + pad
    raw = (hi - lo) / 4
    mag = 10 ** math.floor(math.log10(raw))
    step = next(f * mag for f in (1, 2, 2.5, 5, 10) if f * mag >= raw * (1 - 1e-9))
    return math.floor(lo / step + 1e-9) * step, math.ceil(hi / step - 1e-9) * step, step


def axis(frame, y_labels=()):
    out = ['<rect class="frame" x="%d" y="%d" width="%d" height="%d"/>' % (L, T, R - L, B - T)]
    for m in frame.hours():
        x = frame.x(m)
        out.append('<line class="tick" x1="%.1f" y1="%d" x2="%.1f" y2="%d"/>' % (x, T, x, B))
        anchor = "start" if m == frame.x0 else "end" if m == frame.x1 else "middle"
        out.append('<text x="%.1f" y="%d" text-anchor="%s">%s</text>' % (x, B + 19, anchor, hhmm(m)))
    for y, label in y_labels:
        out.append('<line class="tick" x1="%d" y1="%.1f" x2="%d" y2="%.1f"/>' % (L, y, R, y))
        out.append('<text x="%d" y="%.1f" text-anchor="end">%s</text>' % (L - 5, y + 5, esc(label)))
    return out


def line_path(frame, values, ymap, dots=None):
    """SVG path data: one sub-path per run of adjacent slots that have a
    value; a slot without one breaks the line. A lone value is a sub-path
    of no length; dots gets its point, to be drawn larger."""
    parts = []
    prev = None
    px = py = 0
    for m in frame.grid:
        if m not in values:
            prev = None
            continue
        x, y = round(frame.x(m)), round(ymap(values[m]))
        if prev is None:
            parts.append("M%d %d" % (x, y))
        else:
            parts.append("l%d %d" % (x - px, y - py))
        if prev is None and (frame.index[m] + 1 >= len(frame.grid) or frame.grid[frame.index[m] + 1] not in values):
            parts.append("l0 0")
            if dots is not None:
                dots.append("M%d %dl0 0" % (x, y))
        prev, px, py = m, x, y
    return "".join(parts)


def chart(frame, title, unit, series, zero=True, fixed=None):
    """series: [(label, colour, {minute: value})]; "" when nothing to draw.
    fixed: (low, high, step) of the value axis instead of one around the values."""
    visible = [(lab, col, {m: v for m, v in vals.items() if m in frame.index}) for lab, col, vals in series]
    values = [v for _, _, vals in visible for v in vals.values()]
    if not values:
        return ""
    y0, y1, step = fixed or nice_range(min(values), max(values), zero)

    def ymap(v):
        return B - (v - y0) * (B - T) / (y1 - y0)

    labels = []
    k = 0
    while y0 + k * step <= y1 + step * 1e-6:
        v = y0 + k * step
        labels.append((ymap(v), fmt(v, 3)))
        k += 1
    out = ['<svg class="chart" viewBox="0 0 %d %d" role="img" data-x0="%d" data-x1="%d" data-y0="%r" data-y1="%r">'
           % (W, H, frame.x0, frame.x1, y0, y1)]
    out.append("<title>%s</title>" % esc(title))
    out += axis(frame, labels)
    for label, colour, vals in visible:
        if vals:
            dots = []
            out.append('<path class="line" data-series="%s" stroke="%s" d="%s"/>'
                       % (esc(label), colour, line_path(frame, vals, ymap, dots)))
            if dots:
                out.append('<path class="dot" stroke="%s" d="%s"/>' % (colour, "".join(dots)))
    out.append("</svg>")
    key = "".join('<span><i style="background:%s"></i>%s</span>' % (c, esc(lab)) for lab, c, _ in visible
                  if len(visible) > 1)
    return "<h4>%s, %s</h4>%s%s" % (esc(title), esc(unit), '<div class="key">%s</div>' % key if key else "",
                                    "".join(out))


def strip(frame, marks, cls="strip", label=None):
    """A row of coloured runs: marks {minute: (colour, text)}; slots without
    a mark stay empty."""
    out = ['<svg class="%s" viewBox="0 0 %d %d" preserveAspectRatio="none">' % (cls, W, STRIP_H)]
    if label:
        out.append("<title>%s</title>" % esc(label))
    out.append('<rect class="frame" x="%d" y="0.5" width="%d" height="%d"/>' % (L, R - L, STRIP_H - 1))
    run = None
    for m in frame.grid + [None]:
        mark = marks.get(m) if m is not None else None
        if run and (mark is None or mark[0] != run[2] or frame.index[m] != frame.index[run[1]] + 1):
            x0, x1 = frame.x(run[0]), frame.x(frame.slot_end(run[1]))
            out.append('<rect x="%.1f" y="1" width="%.1f" height="%d" fill="%s"><title>%s</title></rect>'
                       % (x0, max(x1 - x0, 1.5), STRIP_H - 2, run[2], esc(run[3])))
            run = None
        if mark is not None:
            if run is None:
                run = [m, m, mark[0], "%s %s" % (hhmm(m), mark[1])]
            else:
                run[1] = m
    out.append("</svg>")
    return "".join(out)


def status_marks(device):
    return {m: (STATE_COLOURS[s], STATE_NAMES[s]) for m in device.status
            for s in [device.slot_status(m)]}


def key(items):
    return '<div class="key">%s</div>' % "".join(
        '<span><i style="background:%s"></i>%s</span>' % (c, esc(t)) for c, t in items)


# ---- sections -----------------------------------------------------------------------------

def summary(d, s):
    never = s["never_answered"]
    inside, before, after = d.missing_slots()
    span = "%s to %s" % (hhmm(d.first), hhmm(d.last)) if d.first is not None else "no slot files"
    cells = [
        ("sum-devices", "devices seen", s["devices_seen"]),
        ("sum-never", "never answered", len(never)),
        ("sum-missing", "slots missing for the whole plant", s["slots_missing"]),
        ("sum-energy", "total energy, kWh", s["total_energy"]),
        ("sum-span", "slot files", span),
        ("sum-problems", "files with problems", s["problem_files"]),
    ]
    out = ['<div class="sum">']
    for ident, label, value in cells:
        out.append('<div id="%s"><b>%s</b>%s</div>' % (ident, esc(value), esc(label)))
    out.append("</div>")
    notes = []
    if never:
        notes.append("Never answered: " + ", ".join(esc(x.name) for x in never) + ".")
    missing = daymod.ranges(inside, d.grid)
    if missing:
        notes.append("Slots missing inside the span: " + ", ".join(
            "%s%s" % (hhmm(a), "–%s (%d)" % (hhmm(b), n) if n > 1 else "") for a, b, n in missing) + ".")
    if before or after:
        notes.append("Outside the span: %d slots before %s and %d after %s have no files (not counted above)."
                     % (len(before), hhmm(d.first) if d.first is not None else "–", len(after),
                        hhmm(d.last) if d.last is not None else "–"))
    notes.append("Sample time %d min%s." % (d.sample_time, " (from the slot file names)" if d.sample_time_inferred else ""))
    return "".join(out) + "".join("<p class=\"facts\">%s</p>" % n for n in notes)


def short_path(d, path):
    """A path below a storage root as root-relative, for narrow screens."""
    for root in d.roots:
        if path.startswith(root.rstrip("/") + "/"):
            rel = path[len(root.rstrip("/")) + 1:]
            return rel if len(d.roots) == 1 else "%s: %s" % (root, rel)
    return path


def problems(d):
    if not d.problems and not d.duplicates:
        return "<p>None: every file read was well formed.</p>"
    by_file = collections.OrderedDict()
    for path, message in d.problems:
        by_file.setdefault(path, []).append(message)
    out = ['<div id="problem-list">']
    shown = 0
    for path, messages in by_file.items():
        if shown >= MAX_PROBLEMS:
            break
        out.append('<div class="prob"><b>%s</b><ul>%s</ul></div>' % (
            esc(short_path(d, path)), "".join("<li>%s</li>" % esc(m) for m in messages[:MAX_PROBLEMS - shown])))
        shown += len(messages)
    out.append("</div>")
    if len(d.problems) > shown:
        out.append("<p>… and %d more problems.</p>" % (len(d.problems) - shown))
    for other, used in d.duplicates:
        out.append("<p class=\"facts\">%s differs from %s, which was used.</p>" % (esc(other), esc(used)))
    if len(d.roots) == 1:
        out.append('<p class="facts">Paths below %s.</p>' % esc(d.roots[0]))
    return "".join(out)


def slots(d, frame):
    out = []
    for kind in ("LOG", "ERRLOG", "ENV"):
        marks = {m: (FILE_COLOURS[s], "%s file %s" % (kind, s)) for m, s in d.files[kind].items()
                 if m in frame.index}
        out.append('<div class="row"><span>%s files (%d)</span>%s</div>'
                   % (kind, len(d.files[kind]), strip(frame, marks, "strip plant", kind)))
    inside = set(d.missing_slots()[0])
    marks = {m: ("#e03131", "no LOG or ENV records") for m in inside if m in frame.index}
    out.append('<div class="row"><span>plant missing (%d)</span>%s</div>' % (len(inside), strip(frame, marks)))
    return "".join(out) + time_axis(frame) + key([(FILE_COLOURS["ok"], "file read"), (FILE_COLOURS["damaged"], "damaged, records kept"),
                               (FILE_COLOURS["unusable"], "no record readable"), ("#fff", "empty: no file")])


def error_timeline(d, frame, devices):
    """A row per device that reported error codes (its off-line slots in
    grey), one row for the plant's off-line codes, and the codes in a table."""
    rows, table = [], []
    offline = collections.defaultdict(list)        # minute -> device names
    offline_devices = {}
    for dev in devices:
        marks, found = {}, {}   # found: code -> (channels, minutes)
        for m in sorted(dev.codes):
            errors = sorted({c for _, c in dev.codes[m] if codes.code_class(c) == "error"})
            if any(codes.code_class(c) == "offline" for _, c in dev.codes[m]):
                offline[m].append(dev.name)
                first, last, n = offline_devices.get(dev.name, (m, m, 0))
                offline_devices[dev.name] = (first, m, n + 1)
                if m in frame.index:
                    marks[m] = ("#495057", codes.OFFLINE_CODE)
            if errors and m in frame.index:
                marks[m] = ("#e03131", " ".join(errors))
            for ch, c in dev.codes[m]:
                if codes.code_class(c) == "error":
                    chans, minutes = found.setdefault(c, (set(), set()))
                    chans.add(ch)
                    minutes.add(m)
        if not found:
            continue
        rows.append('<div class="row"><span>%s</span>%s</div>' % (esc(dev.name), strip(frame, marks, "strip errors", dev.name)))
        for c, (chans, minutes) in found.items():
            table.append('<tr><td>%s</td><td>%s</td><td>%s</td><td class="w">%s</td><td class=n>%d</td><td>%s</td><td>%s</td></tr>'
                         % (esc(dev.name), esc(", ".join(sorted(ch for ch in chans if ch))), esc(c),
                            esc(codes.code_name(c)), len(minutes), hhmm(min(minutes)), hhmm(max(minutes))))
    if offline:
        marks = {m: ("#495057", "%d devices off line" % len(names)) for m, names in offline.items() if m in frame.index}
        rows.append('<div class="row"><span>off line, any device (%d)</span>%s</div>'
                    % (len(offline_devices), strip(frame, marks, "strip errors", "off line")))
        for name, (first, last, n) in sorted(offline_devices.items(), key=lambda kv: -kv[1][2])[:MAX_OFFLINE_ROWS]:
            table.append('<tr><td>%s</td><td></td><td>%s</td><td class="w">%s</td><td class=n>%d</td><td>%s</td><td>%s</td></tr>'
                         % (esc(name), codes.OFFLINE_CODE, esc(codes.code_name(codes.OFFLINE_CODE)), n,
                            hhmm(first), hhmm(last)))
        if len(offline_devices) > MAX_OFFLINE_ROWS:
            table.append('<tr><td colspan=7>… and %d more devices off line at times (see their slot rows)</td></tr>'
                         % (len(offline_devices) - MAX_OFFLINE_ROWS))
    if not rows:
        return "<p>No device reported an error code or went off line.</p>"
    return ("".join(rows) + time_axis(frame) + key([("#e03131", "error codes"), ("#495057", "off line")]) +
            '<div class="scroll"><table id="code-table"><tr><th>Device</th><th>Ch.</th><th>Code</th><th>Meaning</th>'
            '<th class=n>Slots</th><th>First</th><th>Last</th></tr>%s</table></div>' % "".join(table))


def time_axis(frame):
    """Hour labels under a group of strips (HTML, so they keep their size
    however narrow the strips are)."""
    out = ['<div class="row"><span></span><div class="hours">']
    for m in frame.hours():
        cls = ' class="first"' if m == frame.x0 else ' class="last"' if m == frame.x1 else ""
        out.append('<span%s style="left:%.2f%%">%s</span>' % (cls, frame.x(m) * 100 / W, hhmm(m)))
    return "".join(out) + "</div></div>"


def storage(d, frame):
    out = []
    for code, name in codes.STORAGE_CODES:
        slots_ = d.sys_codes.get(code, set())
        marks = {m: ("#e03131", code) for m in slots_ if m in frame.index}
        out.append('<div class="row"><span>%s (%d)</span>%s</div>' % (esc(name), len(slots_), strip(frame, marks, "strip storage", code)))
    for event in ("write to storage failed", "written to /tmp/test instead", "fallback to /tmp/test failed",
                  "staging file could not be opened"):
        slots_ = d.storage_events.get(event, set())
        if not slots_:
            continue
        marks = {m: ("#e67700", event) for m in slots_ if m in frame.index}
        out.append('<div class="row"><span>%s (%d)</span>%s</div>' % (esc(event), len(slots_), strip(frame, marks, "strip storage", event)))
    return ("".join(out) + time_axis(frame) + '<p class="facts">The four status codes come with the ERRLOG records at report time '
            "(every second hour on the hour, while a condition lasts); the other rows are taken from the system log.</p>")


def adtek(d, frame, devices):
    sensors = [x for x in devices if x.family == "ADtek_CS1"]
    if not sensors:
        return "<p>No ADtek sensor on this day.</p>"
    series = [(x.name, PALETTE[i % len(PALETTE)], x.values.get(("Temperature", ""), {})) for i, x in enumerate(sensors)]
    body = chart(frame, "Temperature", "°C", series, zero=False) or "<p>No temperature was recorded.</p>"
    rows = "".join('<div class="row"><span>%s</span>%s</div>' % (esc(x.name), strip(frame, status_marks(x), "strip", x.name))
                   for x in sensors)
    return '<div class="card" id="adtek-chart">%s%s</div>' % (body, rows)


def device_table(d, devices):
    out = ['<div class="scroll"><table id="device-table"><tr><th>Device</th><th>Kind</th><th>Family</th><th>Port</th>'
           '<th class=n>Addr.</th><th class=n>Energy, kWh</th><th class=n>Answered</th><th class=n>Off line</th>'
           '<th class=n>No record</th></tr>']
    for i, dev in enumerate(devices):
        counts = collections.Counter(dev.slot_status(m) for m in dev.status)
        energy, _ = dev.energy()
        no_record = sum(1 for m in d.grid if d.first is not None and d.first <= m <= d.last and m not in dev.status)
        out.append('<tr><td><a href="#dev-%d">%s</a></td><td>%s</td><td>%s</td><td>%s</td><td class=n>%s</td>'
                   '<td class=n>%s</td><td class=n>%d</td><td class=n>%d</td><td class=n>%d</td></tr>'
                   % (i, esc(dev.name), esc(dev.kind), esc(dev.family), esc(dev.port or "–"),
                      esc(dev.address if dev.address is not None else "–"), esc(energy if energy is not None else "–"),
                      counts["ok"] + counts["error"], counts["offline"], no_record))
    out.append("</table></div>")
    return "".join(out)


def device_charts(dev, frame):
    channels = dev.channels
    colour = {ch: PALETTE[i] for i, ch in enumerate(channels)}

    def per_channel(tag, label=None):
        return [((label or tag) + (" " + ch if ch else ""), colour[ch], dev.values.get((tag, ch), {})) for ch in channels]

    def first_channel(tag):
        merged = {}
        for ch in reversed(channels):
            merged.update(dev.values.get((tag, ch), {}))
        return merged

    out = []
    if dev.family == "ADtek_CS1":
        out.append(chart(frame, "Temperature", "°C", [("Temperature", PALETTE[0], first_channel("Temperature"))], zero=False))
        return out
    if "hybrid" in dev.kind_hints:
        out.append(chart(frame, "Power", "kW", [("AC (load)", PALETTE[0], first_channel("ac_power")),
                                                 ("PV", PALETTE[1], first_channel("dc_power")),
                                                 ("grid", PALETTE[2], first_channel("PGrid_A"))]))
        out.append(chart(frame, "DC voltage", "V", [("PV1", PALETTE[0], first_channel("dcv_1")),
                                                     ("PV2", PALETTE[1], first_channel("dcv_2"))], zero=False))
        out.append(chart(frame, "Battery state of charge", "%", [("soc", PALETTE[0], first_channel("soc")),
                                                                  ("BMS", PALETTE[1], first_channel("BMS_SOC"))]))
        out.append(chart(frame, "Battery power", "kW", [("battery", PALETTE[3], first_channel("PBattery"))]))
        out.append(chart(frame, "Temperature", "°C", [(t, PALETTE[i], first_channel(t)) for i, t in
                                                       enumerate(("Inv_Temp", "PV1_Temp", "PV2_Temp", "DD_Temp"))], zero=False))
        if dev.bms:
            mods = {m: float(r.modules) for m, r in dev.bms.items()}
            out.append(chart(frame, "BMS modules read per row", "of 16", [("modules", PALETTE[5], mods)],
                             fixed=(0, 16, 4)))
        return out
    out.append(chart(frame, "AC power", "kW", per_channel("ac_power", "AC")))
    out.append(chart(frame, "DC voltage", "V", per_channel("dcv_1", "PV"), zero=False))
    if dev.family == "CZ655":
        out.append(chart(frame, "Temperature", "°C", [("Inv_Temp", PALETTE[0], first_channel("Inv_Temp"))], zero=False))
    return out


def device_card(d, dev, i, frame):
    energy, how = dev.energy()
    counts = collections.Counter(dev.slot_status(m) for m in dev.status)
    facts = ["%s · %s · %s" % (esc(dev.kind), esc(dev.family), esc(dev.port or "port unknown"))]
    if dev.address is not None:
        facts.append("address %03d" % dev.address)
    if dev.dev_ids:
        facts.append("dev_id " + ", ".join(str(x) for x in sorted(dev.dev_ids)))
    facts.append("energy %s kWh (%s)" % (esc(energy), esc(how)) if energy is not None else "no energy reading")
    facts.append("%d slots answered, %d with an error, %d off line, %d without values"
                 % (counts["ok"] + counts["error"], counts["error"], counts["offline"], counts["novalues"]))
    if dev.list_state is not None:
        facts.append("device list now: %s" % ("on line" if dev.list_state else "off line"))
    if dev.listed and not dev.status:
        facts.append("no record this day; named by the %s" % " and ".join(dev.listed))
    notes = dev.counter_drops()
    body = [chart_ for chart_ in device_charts(dev, frame) if chart_]
    if not body:
        body = ['<p class="facts muted">No values recorded on this day.</p>']
    return ('<article class="card" id="dev-%d" data-key="%s"><h3>%s</h3><p class="facts">%s</p>%s<h4>Slots</h4>%s%s</article>'
            % (i, esc("%s:%s" % dev.key), esc(dev.name), "<br>".join(facts),
               "".join('<p class="facts bad">%s</p>' % esc(n) for n in notes),
               strip(frame, status_marks(dev), "strip status", dev.name), "".join(body)))


def syslog(d, frame):
    if not d.syslog_hours:
        return "<p>No system log for this day.</p>"
    hours = sorted(d.syslog_hours)
    lines = {h * 60: float(d.syslog_hours[h][0]) for h in hours}
    fails = {h * 60: float(d.syslog_hours[h][1]) for h in hours}
    hour_frame = Frame(frame.x0, frame.x1, range(0, 1440, 60))
    out = [chart(hour_frame, "System-log lines per hour file", "lines",
                 [("all", PALETTE[0], lines), ("failures", PALETTE[1], fails)])]
    if d.syslog_failures:
        out.append('<div class="scroll"><table id="syslog-table"><tr><th>Failure line</th><th class=n>Times</th>'
                   "<th>First</th></tr>")
        for message, n in d.syslog_failures.most_common(30):
            out.append('<tr><td class="w">%s</td><td class=n>%d</td><td>%02d:%02d:%02d</td></tr>'
                       % (esc(message), n, *_hms(d.syslog_first[message])))
        out.append("</table></div>")
        if len(d.syslog_failures) > 30:
            out.append("<p class=\"facts\">%d other failure lines.</p>" % (len(d.syslog_failures) - 30))
    return "".join(out)


def _hms(second):
    return second // 3600, second // 60 % 60, second % 60


def render(d, generated):
    frame = Frame(d.x0, d.x1, d.grid)
    s = d.summary()
    devices = d.ordered_devices()
    parts = [
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">",
        '<meta name="viewport" content="width=device-width,initial-scale=1">',
        "<title>Plant day %s</title><style>%s</style></head><body>" % (esc(d.day_iso), CSS),
        "<h1>Plant day %s</h1>" % esc(d.day_iso),
        '<p class="facts">From %s%s. Written %s.</p>' % (
            esc(", ".join(d.roots) or "no storage root"),
            "; lists: " + esc(", ".join(d.list_files)) if d.list_files else "", esc(generated)),
        '<section id="summary"><h2>Summary</h2>%s</section>' % summary(d, s),
        '<section id="problems"><h2>Files with problems</h2>%s</section>' % problems(d),
        '<section id="slots"><h2>Slot files</h2>%s</section>' % slots(d, frame),
        '<section id="errors"><h2>Error codes</h2>%s</section>' % error_timeline(d, frame, devices),
        '<section id="storage"><h2>Storage</h2>%s</section>' % storage(d, frame),
        '<section id="adtek"><h2>ADtek temperatures</h2>%s</section>' % adtek(d, frame, devices),
        '<section id="devices"><h2>Devices</h2>%s%s<div class="cards">%s</div></section>' % (
            device_table(d, devices),
            key([(STATE_COLOURS[k], STATE_NAMES[k]) for k in ("ok", "error", "offline", "novalues")] +
                [("#fff", "empty: no record (gap)")]),
            "".join(device_card(d, dev, i, frame) for i, dev in enumerate(devices))),
        '<section id="syslog"><h2>System log</h2>%s</section>' % syslog(d, frame),
        "</body></html>\n",
    ]
    return "".join(parts)
