"""The day report on files dlz655.exe wrote: a generation-2 plant of a
single-channel and a two-channel micro-inverter (with errors split over its
channels) and a silent one, two slots on a USB stick. The report reads them
without a single problem and its figures are the simulator's register values
as the record rules turn them into text."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "e2e"))

import day  # noqa: E402
import page  # noqa: E402
from harness import Sandbox  # noqa: E402
from slotfiles import CYCLE_END, DUAL, SILENT, SINGLE, Mi, dev_id, f32, plant, write_white_list  # noqa: E402

START = "2024-03-05 10:14:57"
SLOTS = (615, 620)


def kw(count):
    """A power count as the record shows it: count / 10000 in float, "%05.3f"."""
    return float("%05.3f" % f32(count / 10000))


class DaemonFiles(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.single = Mi(SINGLE)
        self.dual = Mi(DUAL, power={"Error_Code1": 0x6000, "Error_Code2": 0xC001})
        self.silent = Mi(SILENT, silent=True)
        devices = [self.single, self.dual, self.silent]
        write_white_list(self.box, devices, START)
        plant(self, self.box, devices)

    def test_report_of_two_slots(self):
        box = self.box
        box.start(START, speed=10)
        box.wait_for(CYCLE_END, timeout=180, count=2)
        box.stop()
        d = day.Day([box.path("/mnt")], "20240305", None, box.path("/tmp"))
        self.assertEqual(d.problems, [])
        self.assertEqual((d.sample_time, d.first, d.last), (5, 615, 620))

        got = [(x.name, x.kind, x.family, x.port, x.address) for x in d.ordered_devices()]
        self.assertEqual(got, [(SINGLE, "micro-inverter", "CZ655", "COM1", 1),
                               (DUAL, "micro-inverter, 2 channels", "CZ655", "COM1", 2),
                               (SILENT, "micro-inverter", "CZ655", "COM1", 3)])
        single, dual, silent = d.ordered_devices()
        self.assertEqual(dual.dev_ids, {dev_id(DUAL, "A"), dev_id(DUAL, "B")})

        p, q = self.single.power, self.dual.power
        cases = [
            (single, ("ac_power", ""), kw(p["Total_Pac"])),
            (single, ("dcv_1", ""), float("%03.1f" % (p["Ch1_Vpv"] * 0.1))),
            (single, ("Inv_Temp", ""), float("%03.1f" % f32(p["Temperature"] / 10))),
            (dual, ("ac_power", "A"), kw(q["Ch1_Pac"])),
            (dual, ("ac_power", "B"), kw(q["Ch2_Pac"])),
            (dual, ("dcv_1", "B"), float("%03.1f" % (q["Ch2_Vpv"] * 0.1))),
        ]
        for dev, series, value in cases:
            with self.subTest(device=dev.name, series=series):
                self.assertEqual(dev.values[series], {m: value for m in SLOTS})
        self.assertEqual(single.energy()[0], 0)   # the simulator's counters stand still

        self.assertEqual({m: single.slot_status(m) for m in single.status}, {615: "ok", 620: "ok"})
        self.assertEqual({m: dual.slot_status(m) for m in dual.status}, {615: "error", 620: "error"})
        self.assertEqual({m: silent.slot_status(m) for m in silent.status}, {615: "offline", 620: "offline"})
        for m in SLOTS:
            with self.subTest(slot=m):
                self.assertEqual(dual.codes[m], [("A", "COD2_0001"), ("A", "COD2_4000"),
                                                 ("B", "COD1_2000"), ("B", "COD1_4000"),
                                                 ("B", "COD2_0001"), ("B", "COD2_8000")])
                self.assertEqual(silent.codes[m], [("", "SYS_0010_Off_Line")])
        self.assertNotIn(615, single.codes)

        s = d.summary()
        self.assertEqual((s["devices_seen"], [x.name for x in s["never_answered"]], s["slots_missing"]),
                         (3, [SILENT], 0))
        html = page.render(d, "test")
        self.assertIn('<div id="sum-devices"><b>3</b>', html)
        self.assertIn("Never answered: %s." % SILENT, html)


if __name__ == "__main__":
    unittest.main()
