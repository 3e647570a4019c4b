"""The day report read from a small storage tree (smalltree.py): the data
behind every line, the slot states and gaps, the codes, the BMS rows, the
energy and the summary are exactly those of the files; damaged files are
reported and read as far as they go; the page carries the same figures and
needs nothing from elsewhere. Also the slot-file reader on damaged texts,
the record identity rules and the command line."""
import decimal
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import codes  # noqa: E402
import day  # noqa: E402
import page  # noqa: E402
import slotfile  # noqa: E402
import smalltree as t  # noqa: E402
import synthday  # noqa: E402

D = decimal.Decimal
KEYS = {"MI1": ("N", t.MI1[1:]), "MI2": ("N", t.MI2[1:]), "OFF": ("N", t.OFF[1:]),
        "HYB": ("N", t.HYB[1:]), "CP": ("CP", t.CP_ID), "AD": ("AD", t.AD_ID)}


def floats(texts):
    """The numbers among texts by slot ("abc" and missing ones left out)."""
    out = {}
    for m, v in texts.items():
        try:
            out[m] = float(v)
        except (TypeError, ValueError):
            pass
    return out


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def strip_states(d, svg_text, legend):
    """{minute: state} read back from the coloured runs of a strip."""
    colours = {c: s for s, c in legend.items()}
    frame = page.Frame(d.x0, d.x1, d.grid)
    out = {}
    for x, w, fill in re.findall(r'<rect x="([\d.]+)" y="1" width="([\d.]+)" height="\d+" fill="(#[0-9a-f]{6})">',
                                 svg_text):
        for m in frame.grid:
            mid = (frame.x(m) + frame.x(frame.slot_end(m))) / 2
            if float(x) <= mid <= float(x) + float(w):
                out[m] = colours[fill]
    return out


def status_strip(card):
    return re.search(r'<svg class="strip status".*?</svg>', card, re.S).group(0)


def pad(text):
    return text + " " * (-len(text) % 3)


class SmallTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="dayreport-test-")
        cls.root, cls.lists = t.write_tree(cls.top)
        cls.day = day.Day([cls.root], t.DAY, None, cls.lists)
        cls.html = page.render(cls.day, "test")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def dev(self, name):
        return self.day.devices[KEYS[name]]

    def test_devices_with_kind_family_port_and_address(self):
        want = [  # in page order
            ("MI1", t.MI1, "micro-inverter", "CZ655", "COM1", 1),
            ("MI2", t.MI2, "micro-inverter, 2 channels", "CZ655", "COM1", 2),
            ("OFF", t.OFF, "micro-inverter", "CZ655", "COM1", 3),
            ("HYB", t.HYB, "hybrid inverter", "CZ655", "COM1", 4),
            ("CP", t.CP_SN, "CyberPower-1P", "CyberPower", "COM2", 5),
            ("AD", "ADtek dev_id 7", "ADtek CS1 sensor", "ADtek_CS1", "COM3", 7),
        ]
        got = [(d.key, d.name, d.kind, d.family, d.port, d.address) for d in self.day.ordered_devices()]
        self.assertEqual(got, [(KEYS[k],) + tuple(rest) for k, *rest in want])
        self.assertEqual(self.dev("MI2").dev_ids, {synthday.native_dev_id(t.MI2, "A"),
                                                   synthday.native_dev_id(t.MI2, "B")})

    def test_series_are_the_values_of_the_files(self):
        mi1 = floats(t.MI1_POWER)
        self.assertNotIn(625, mi1)      # "abc" is no number
        cases = [
            ("MI1", ("ac_power", ""), mi1),
            # 10:05 lost channel B to the cut; MI2 is not in the 10:15 file
            ("MI2", ("ac_power", "A"), floats({m: v[0] for m, v in t.MI2_POWER.items()})),
            ("MI2", ("ac_power", "B"), floats({m: v[1] for m, v in t.MI2_POWER.items()})),
            ("HYB", ("dc_power", ""), floats({m: v[0] for m, v in t.HYB_VALUES.items()})),
            ("HYB", ("ac_power", ""), floats({m: v[1] for m, v in t.HYB_VALUES.items()})),
            ("HYB", ("soc", ""), floats({m: v[2] for m, v in t.HYB_VALUES.items()})),
            ("HYB", ("PBattery", ""), floats({m: v[3] for m, v in t.HYB_VALUES.items()})),
            ("CP", ("ac_power", ""), floats({m: v[1] for m, v in t.CP_VALUES.items()})),
            ("AD", ("Temperature", ""), floats(t.AD_TEMPS)),
            ("MI1", ("dcv_1", ""), {m: 35.2 for m in t.SLOTS}),
        ]
        for name, series, want in cases:
            with self.subTest(device=name, series=series):
                self.assertEqual(self.dev(name).values[series], want)
        self.assertNotIn(605, self.dev("MI2").values[("ac_power", "B")])

    def test_slot_states_and_why_a_slot_is_a_gap(self):
        d = self.day
        want = {
            "MI1": {600: "ok", 605: "ok", 615: "error", 620: "ok", 625: "ok", 630: "ok"},
            "MI2": {600: "ok", 605: "ok", 620: "ok", 625: "ok", 630: "ok"},
            "OFF": {600: "offline", 615: "offline", 620: "offline", 625: "offline", 630: "offline"},
            "HYB": {600: "ok", 615: "ok", 620: "error", 625: "ok", 630: "ok"},
            "CP": {600: "ok", 615: "offline", 620: "ok", 625: "ok", 630: "ok"},
            "AD": {600: "ok", 605: "ok", 615: "offline", 620: "ok", 625: "ok", 630: "ok"},
        }
        for name, states in want.items():
            with self.subTest(device=name):
                dev = self.dev(name)
                self.assertEqual({m: dev.slot_status(m) for m in dev.status}, states)
        self.assertEqual(d.gap_reason(self.dev("MI1"), 610), "no slot file")
        self.assertEqual(d.gap_reason(self.dev("OFF"), 605), "slot file damaged")
        self.assertEqual(d.gap_reason(self.dev("MI2"), 615), "not in the slot file")
        # a value that is no number is reported, the file's records are whole
        self.assertEqual(d.files["LOG"], {600: "ok", 605: "damaged", 615: "ok", 620: "ok", 625: "ok", 630: "ok"})
        self.assertEqual(sorted(d.files["ERRLOG"]), [600, 605, 615, 620, 625, 630])

    def test_energy_of_each_device_and_of_the_plant(self):
        want = {"MI1": D("0.100"), "MI2": D("0.100"), "OFF": None, "HYB": D("0.40"), "CP": D("1.425"), "AD": None}
        for name, energy in want.items():
            with self.subTest(device=name):
                self.assertEqual(self.dev(name).energy()[0], energy)
        self.assertEqual(self.day.summary()["total_energy"], D("2.025"))

    def test_energy_counter_that_goes_back(self):
        dev = day.Device(("N", "x"), "CZ655")
        dev.counters[("total_KWH", "")] = [(600, D("5.0")), (605, D("5.5")), (610, D("0.2")), (615, D("0.4"))]
        self.assertEqual(dev.energy()[0], D("0.7"))
        self.assertEqual(dev.counter_drops(), ["total_KWH went back from 5.5 to 0.2 at 10:10"])

    def test_error_and_storage_codes(self):
        self.assertEqual(dict(self.dev("MI1").codes), {600: [("", "SYS_0004_No_SD")], 615: [("", "COD1_0004")]})
        self.assertEqual(dict(self.dev("HYB").codes), {600: [("", "SYS_0004_No_SD")],
                                                       620: [("", "17"), ("", "COD1_0008_Vac_H")]})
        off = self.dev("OFF").codes
        # 10:05: the ERRLOG file is whole though the LOG file was cut
        self.assertEqual(sorted(off), [600, 605, 615, 620, 625, 630])
        self.assertTrue(all(("", codes.OFFLINE_CODE) in off[m] for m in off))
        self.assertEqual(dict(self.day.sys_codes), {"SYS_0004_No_SD": {600}})
        self.assertEqual(dict(self.dev("CP").codes), {600: [("", "SYS_0004_No_SD")]})

    def test_bms_rows_with_missing_and_empty_module_cells(self):
        rows = self.dev("HYB").bms
        got = {m: (r.cells, r.modules, r.zero_modules) for m, r in rows.items()}
        self.assertEqual(got, {600: (896, 16, 12), 615: (840, 15, 0), 620: (896, 16, 0),
                               625: (895, 15, 0), 630: (896, 16, 0)})

    def test_system_log(self):
        d = self.day
        self.assertEqual(d.syslog_hours, {10: [5, 3]})
        self.assertEqual(d.syslog_failures["CyberPower GetSN() : No Response"], 1)
        self.assertEqual(dict(d.storage_events), {"write to storage failed": {605},
                                                  "written to /tmp/test instead": {605}})

    def test_summary(self):
        s = self.day.summary()
        self.assertEqual(s["devices_seen"], 6)
        self.assertEqual([x.name for x in s["never_answered"]], [t.OFF])
        self.assertEqual((s["slots_missing"], s["slots_before"], s["slots_after"]), (1, 120, 161))
        self.assertEqual(self.day.missing_slots()[0], [610])
        self.assertEqual((self.day.sample_time, self.day.sample_time_inferred), (5, True))
        self.assertEqual(s["problem_files"], 5)

    def test_problems_name_the_file_and_the_fault(self):
        want = [
            ("XML/LOG/20240305/1005", "cut off inside a record at byte"),
            ("XML/LOG/20240305/1025", "ac_power is 'abc', not a number"),
            ("XML/LOG/20240305/notes.txt", "not a slot file name"),
            ("BMS/20240305/%s_10" % t.HYB, "row 10:15 has no line end"),
            ("BMS/20240305/%s_10" % t.HYB, "row 10:15 has 15 of 16 modules"),
            ("BMS/20240305/%s_10" % t.HYB, "empty cell after 10 cells of row 10:25"),
            ("SYSLOG/20240305/10", "line 5 is not a time-stamped entry"),
            ("SYSLOG/20240305/10", "last line has no line end"),
        ]
        got = [(os.path.relpath(p, self.root), m) for p, m in self.day.problems]
        for path, text in want:
            with self.subTest(path=path, text=text):
                self.assertTrue(any(p == path and text in m for p, m in got), got)
        for path, text in want:
            self.assertIn(page.esc(text), self.html)

    # ---- the page ------------------------------------------------------------------
    def test_page_summary_numbers(self):
        want = {"sum-devices": "6", "sum-never": "1", "sum-missing": "1", "sum-energy": "2.025",
                "sum-span": "10:00 to 10:30", "sum-problems": "5"}
        for ident, value in want.items():
            with self.subTest(ident=ident):
                self.assertRegex(self.html, r'<div id="%s"><b>%s</b>' % (ident, re.escape(value)))
        self.assertIn("Never answered: %s." % t.OFF, self.html)
        self.assertIn("Slots missing inside the span: 10:10.", self.html)

    def card(self, name):
        key = "%s:%s" % KEYS[name]
        m = re.search(r'<article class="card" id="dev-\d+" data-key="%s">(.*?)</article>' % re.escape(key),
                      self.html, re.S)
        self.assertIsNotNone(m, key)
        return m.group(1)

    def line(self, name, title, series):
        """The points of a drawn line as [[(minute, value)]], one list per
        unbroken piece, read back from the SVG path."""
        card = self.card(name)
        svg = re.search(r'<svg class="chart" viewBox="0 0 %d %d" role="img" data-x0="(\d+)" data-x1="(\d+)" '
                        r'data-y0="([-\d.e]+)" data-y1="([-\d.e]+)"><title>%s</title>(.*?)</svg>'
                        % (page.W, page.H, re.escape(title)), card, re.S)
        self.assertIsNotNone(svg, title)
        x0, x1, y0, y1 = int(svg.group(1)), int(svg.group(2)), float(svg.group(3)), float(svg.group(4))
        path = re.search(r'<path class="line" data-series="%s" stroke="#[0-9a-f]{6}" d="([^"]*)"/>'
                         % re.escape(series), svg.group(5))
        self.assertIsNotNone(path, series)
        pieces, x, y = [], 0, 0
        for op, dx, dy in re.findall(r"([Ml])(-?\d+) (-?\d+)", path.group(1)):
            if op == "M":
                x, y = int(dx), int(dy)
                pieces.append([(x, y)])
            elif (int(dx), int(dy)) != (0, 0):
                x, y = x + int(dx), y + int(dy)
                pieces[-1].append((x, y))
        per_unit = (y1 - y0) / (page.B - page.T)
        return [[(round(x0 + (px - page.X0) * (x1 - x0) / (page.X1 - page.X0)), y0 + (page.B - py) * per_unit)
                 for px, py in piece] for piece in pieces], per_unit

    def assertLine(self, name, title, series, want_pieces):
        got, per_unit = self.line(name, title, series)
        self.assertEqual([[m for m, _ in p] for p in got], [[m for m, _ in p] for p in want_pieces])
        for gp, wp in zip(got, want_pieces):
            for (m, v), (_, w) in zip(gp, wp):
                self.assertAlmostEqual(v, w, delta=per_unit * 0.51, msg="%s %s at %d" % (name, series, m))

    def test_page_lines_follow_the_data_and_break_at_gaps(self):
        mi1 = floats(t.MI1_POWER)
        self.assertLine("MI1", "AC power", "AC", [[(600, mi1[600]), (605, mi1[605])],
                                                  [(615, mi1[615]), (620, mi1[620])], [(630, mi1[630])]])
        b = {m: float(v[1]) for m, v in t.MI2_POWER.items() if v[1]}
        self.assertLine("MI2", "AC power", "AC B", [[(600, b[600])], [(620, b[620]), (625, b[625]), (630, b[630])]])
        soc = {m: float(v[2]) for m, v in t.HYB_VALUES.items()}
        self.assertLine("HYB", "Battery state of charge", "soc",
                        [[(600, soc[600])], [(615, soc[615]), (620, soc[620]), (625, soc[625]), (630, soc[630])]])
        pbat = {m: float(v[3]) for m, v in t.HYB_VALUES.items()}
        self.assertLine("HYB", "Battery power", "battery",
                        [[(600, pbat[600])], [(m, pbat[m]) for m in (615, 620, 625, 630)]])
        temp = floats(t.AD_TEMPS)
        self.assertLine("AD", "Temperature", "Temperature",
                        [[(600, temp[600]), (605, temp[605])], [(m, temp[m]) for m in (620, 625, 630)]])
        self.assertLine("HYB", "BMS modules read per row", "modules",
                        [[(600, 16)], [(m, t.BMS_MODULES[m] if m != 625 else 15) for m in (615, 620, 625, 630)]])

    def test_page_strips_follow_the_slot_states(self):
        for name in KEYS:
            with self.subTest(device=name):
                svg = status_strip(self.card(name))
                dev = self.dev(name)
                self.assertEqual(strip_states(self.day, svg, page.STATE_COLOURS),
                                 {m: dev.slot_status(m) for m in dev.status})
        plant = re.search(r'<span>LOG files \(6\)</span>(<svg.*?</svg>)', self.html, re.S).group(1)
        self.assertEqual(strip_states(self.day, plant, page.FILE_COLOURS), self.day.files["LOG"])

    def test_page_has_no_line_for_a_device_that_never_answered(self):
        card = self.card("OFF")
        self.assertNotIn('<path class="line"', card)
        self.assertIn("No values recorded on this day.", card)
        self.assertIn('<svg class="strip status"', card)

    def test_page_is_self_contained(self):
        for forbidden in ("<script", "http:", "https:", "url(", " src=", "<link", "@import", "@font-face"):
            with self.subTest(forbidden=forbidden):
                self.assertNotIn(forbidden, self.html.lower())
        self.assertIn('<meta name="viewport"', self.html)


class SlotFileReader(unittest.TestCase):
    """Damaged slot-file texts: what is read and what is reported."""
    REC = '<record dev_id="1" date="2024-03-05 10:00:00" sn="S"><a>1</a><Status>0</Status></record>'

    def test_cases(self):
        r = self.REC
        cases = [  # (text, complete records, problem texts)
            (synthday.slot_text(r + r), 2, []),
            ("", 0, ["empty file"]),
            ("<records>" + r + '<record dev_id="1', 1, ["cut off inside a record at byte %d" % (9 + len(r))]),
            ("<records>" + r + r[:60], 1, ["cut off inside a record"]),
            ("<records>" + r + r, 2, ["cut off: no </records> (2 complete records)"]),
            (pad("<records>" + r + "garbage" + r + "</records>"), 2, ["unexpected text at byte %d" % (9 + len(r))]),
            (pad("<records>" + r[:-9] + r + "</records>"), 1, ["has no end tag"]),
            (synthday.slot_text(r) + "\0" * 7, 1, ["ends in 7 zero bytes"]),
            (pad("<records>" + r.replace("<a>1</a>", "<a>1</b>") + "</records>"), 1, ["unreadable text"]),
            ("<records>" + r + "</records>     ", 1, ["filler blanks"]),
            ("<records>" + r + "</records>xyz", 1, ["unexpected text after </records>"]),
            (pad(r + "</records>"), 1, ["does not begin with <records>"]),
        ]
        for text, n, problems in cases:
            with self.subTest(text=text[-40:]):
                records, found = slotfile.parse(text)
                self.assertEqual(len(records), n)
                self.assertEqual(len(found), len(problems), found)
                for want, got in zip(problems, found):
                    self.assertIn(want, got)
        records, found = slotfile.parse("<records>" + r.replace("<a>1</a>", "<a>1</b>") + "</records>")
        self.assertEqual(records[0].tags, [("Status", "0")])


class RecordIdentity(unittest.TestCase):
    def test_native_serial_forms(self):
        cases = [  # (dev_id, sn, LOG reading, ERRLOG reading)
            (175935050765944, "A000000312345678", "A", "A"),
            (193527236810360, "B000000312345678", "B", "B"),
            (175935050765944, "0000000312345678", None, "A"),
            (193527236810360, "0000000312345678", None, "B"),
            (4600387192, "0000000112345678", "", ""),
            (5, "CPS000000123", None, None),     # a CyberPower record
            (5, "", None, None),                 # a CyberPower whose serial read failed
        ]
        for dev_id, sn, log, err in cases:
            with self.subTest(sn=sn, dev_id=dev_id):
                self.assertEqual(codes.native_channel_of_log(dev_id, sn), log)
                self.assertEqual(codes.native_channel_of_errlog(dev_id, sn), err)

    def test_code_names(self):
        cases = [
            ("COD1_0004", "micro-inverter error word 1, bit 2"),
            ("COD2_8000", "micro-inverter error word 2, bit 15"),
            ("COD3_0800_No_Bat", "No Bat (DC/DC error word 1)"),
            ("COD4_0001_External_PV_OPP", "External PV OPP (PV inverter error word 3)"),
            ("CP_F28", "HW Relay Short (CyberPower fault)"),
            ("CP_E09", "Grid Quality (CyberPower grid error)"),
            ("17", "hybrid inverter error code 17"),
            ("SYS_0002_Save_USB_Fail", "copy to the USB stick failed"),
            ("SYS_0010_Off_Line", "device off line"),
            ("XYZ", "unknown code"),
        ]
        for code, name in cases:
            with self.subTest(code=code):
                self.assertEqual(codes.code_name(code), name)


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="dayreport-cli-")
        self.addCleanup(shutil.rmtree, self.top, True)

    def run_report(self, *args):
        return subprocess.run([sys.executable, os.path.join(HERE, "dayreport.py")] + list(args),
                              cwd=self.top, capture_output=True, text=True, timeout=120)

    def test_latest_day_by_default_and_the_copy_that_reads_well(self):
        root, lists = t.write_tree(self.top)
        synthday.write(synthday.slot_path(root, "LOG", "20240304", 600),
                       synthday.slot_text(t.mi_record(t.MI1, 600, [("0.100", "9.000", 0)]).replace("03-05", "03-04")))
        # The slot of 10:30 also lies in the fallback tree, whole; the stick's copy is cut.
        fallback = os.path.join(self.top, "tmp", "test")
        whole = read(synthday.slot_path(root, "LOG", t.DAY, 630))
        synthday.write(synthday.slot_path(fallback, "LOG", t.DAY, 630), whole)
        synthday.write(synthday.slot_path(root, "LOG", t.DAY, 630), whole[:200])
        done = self.run_report("--root", root, "--root", fallback, "--lists", lists)
        self.assertEqual(done.returncode, 0, done.stderr)
        out = os.path.join(self.top, "dayreport-20240305.html")
        self.assertTrue(done.stdout.startswith(out + ": 6 devices, 1 never answered, 1 slots missing, 2.025 kWh"),
                        done.stdout)
        text = read(out)
        self.assertIn("%s differs from %s, which was used." % (
            synthday.slot_path(root, "LOG", t.DAY, 630), synthday.slot_path(fallback, "LOG", t.DAY, 630)), text)
        older = self.run_report("--root", root, "--lists", "none", "--date", "2024-03-04", "--out", "old.html")
        self.assertEqual(older.returncode, 0, older.stderr)
        self.assertIn("old.html: 1 devices, 0 never answered, 0 slots missing, 0 kWh", older.stdout)

    def test_faults_of_the_call(self):
        cases = [
            (["--root", os.path.join(self.top, "none")], 1, "storage root %s does not exist" % os.path.join(self.top, "none")),
            (["--root", self.top], 1, "no dated folder below"),
            (["--root", self.top, "--date", "20241332"], 2, "is not a date"),
            (["--root", self.top, "--sample-time", "0"], 2, "--sample-time must be 1 to 60"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                done = self.run_report(*args)
                self.assertEqual(done.returncode, code)
                self.assertIn(message, done.stderr)

    def test_a_synthetic_day_reads_without_problems(self):
        root, lists, lost = synthday.write_day(self.top, "20240305", 15, 12)
        d = day.Day([root], "20240305", None, lists)
        self.assertEqual(d.problems, [])
        self.assertEqual(d.sample_time, 15)
        s = d.summary()
        self.assertEqual((s["devices_seen"], len(s["never_answered"])), (12, 0))
        self.assertEqual(d.missing_slots()[0], lost)
        # A whole day: the strips run to the last slot of the day.
        html = page.render(d, "test")
        cards = re.findall(r'<article class="card" id="dev-(\d+)".*?</article>', html, re.S)
        self.assertEqual(len(cards), 12)
        for dev, card in zip(d.ordered_devices(), re.findall(r'<article class="card".*?</article>', html, re.S)):
            with self.subTest(device=dev.name):
                self.assertIn(1425, dev.status)
                self.assertEqual(strip_states(d, status_strip(card), page.STATE_COLOURS),
                                 {m: dev.slot_status(m) for m in dev.status})


if __name__ == "__main__":
    unittest.main()
