"""The roster in whole cycles: a model list with a NUL byte inside a line
and a DEVID outside the bus addresses; first and last marks when the first
records of the list are never polled (a native record whose adapter is
missing, a family that is not built in), with the test family and with a
native plant behind them."""
import os
import unittest

from harness import Sandbox, model_line
from slotfiles import (CYCLE_END, DAY, DUAL, SINGLE, Mi, cycle_texts, milist,
                       milists, plant, slot_file, slot_path, write_white_list)

TEST_IDS = [11, 12, 13, 14, 15, 16, 17]
DEVID_LINE = model_line(1, 18, 2147483647, 2, "Morvek")
ELEMENTS = [  # staging file, opening, element, copy folder
    ("/tmp/tmplog", "<records>", "<test log id = %d>", "LOG"),
    ("/tmp/tmperrlog", "<records>", "<test errlog id = %d>", "ERRLOG"),
    ("/tmp/tmpenv", "<records>", "<test env id = %d>", "ENV"),
    ("/tmp/tmpMIList", "<records>\n", "<test MIList id = %d>\n", None),
]


def framed(opening, element, ids):
    text = opening + "".join(element % i for i in ids) + "</records>"
    return text + " " * (-len(text) % 3)


class TestRecordsBehindAMissingAdapter(unittest.TestCase):
    """A native record on COM2 without its adapter heads the list, then a
    native record with a DEVID at the int limit, then test records: one of
    them on a line with a NUL byte inside."""

    @classmethod
    def setUpClass(cls):
        box = cls.box = Sandbox()
        box.dlsetting(sms={"sample_time": "1", "delay_time_1": "200000",
                           "delay_time_2": "200000"})
        lines = [model_line(0, 1, 1, 2, "Morvek"), DEVID_LINE]
        lines += [model_line(k + 2, i, 1, 3, "Test") for k, i in enumerate(TEST_IDS)]
        lines[2] = lines[2][:-2] + "\0" + lines[2][-2:]   # Model:Te<NUL>st
        box.write("/usr/home/ModelList", "".join(l + "\n" for l in lines))
        for kind in ("LOG", "ERRLOG", "ENV"):
            box.makedirs("/tmp/test/XML/%s/%s" % (kind, DAY))
        try:
            box.start("2024-03-05 10:09:58", speed=10)
            box.wait_for(CYCLE_END, timeout=180, count=3)
            cls.device_list = box.read("/tmp/DeviceList") if box.exists("/tmp/DeviceList") else None
            cls.staging = {path: box.read(path) for path, _, _, _ in ELEMENTS}
            box.stop()
            cls.minutes = sorted(os.listdir(box.path("/tmp/test/XML/LOG/" + DAY)))
            cls.slots = {(kind, hhmm): box.read(slot_path("/tmp/test", kind, hhmm))
                         if box.exists(slot_path("/tmp/test", kind, hhmm)) else None
                         for kind in ("LOG", "ERRLOG", "ENV") for hhmm in cls.minutes}
            cls.milists = milists(box)
        except BaseException:
            box.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def test_a_nul_inside_a_line_ends_only_that_line(self):
        self.assertIn("Get [002] Addr = 011, DEVID = 1, port = 3, model = Te", self.box.lines)
        self.assertIn("Get [003] Addr = 012, DEVID = 1, port = 3, model = Test", self.box.lines)
        # "Te" matches no family; the line after it is polled.
        self.assertIn("12 Test getdata start~", self.box.lines)
        self.assertNotIn("11 Test getdata start~", self.box.lines)

    def test_a_devid_outside_the_bus_addresses_is_refused(self):
        self.assertEqual(self.box.matching("^ModelList line skipped"),
                         ["ModelList line skipped (DEVID 2147483647 not in 1..253): " + DEVID_LINE] * 3)
        self.assertFalse(self.box.matching(r"^Get \[001\]"))
        self.assertNotIn("18 Morvek init start~", self.box.lines)

    def test_every_slot_is_framed_once_by_the_polled_records(self):
        ids = TEST_IDS[1:]
        self.assertEqual(len(self.minutes), 3)
        # The native record is set up again every cycle and fails every time.
        self.assertEqual(len(self.box.matching("^1 Morvek init start~$")), 3)
        self.assertNotIn("1 Morvek GetData start~", self.box.lines)
        for path, opening, element, kind in ELEMENTS:
            want = framed(opening, element, ids)
            with self.subTest(path=path):
                self.assertEqual(self.staging[path], want)
                for hhmm in self.minutes:
                    if kind:
                        self.assertEqual(self.slots[(kind, hhmm)], want, hhmm)
        # An unchanged list is published once, under the first cycle's time.
        self.assertEqual(self.milists, ["MIList_%s_%s00" % (DAY, self.minutes[0])])
        self.assertEqual(self.box.read("/tmp/" + self.milists[0]),
                         framed("<records>\n", "<test MIList id = %d>\n", ids))
        self.assertEqual(self.device_list, "")


class NativePlantBehindAnUnbuiltFamily(unittest.TestCase):
    """A CyberPower record (a family not built in) heads the list, the
    native plant on COM1 follows: its slot files, device list and MIList
    are its own cycle's, framed once."""

    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.devices = [Mi(SINGLE), Mi(DUAL)]
        start = "2024-03-05 10:14:57"
        write_white_list(self.box, self.devices, start)
        plant(self, self.box, self.devices, usb=False)
        self.box.model_list([(0, 1, 1, 2, "CyberPower-1P"), (1, 2, 1, 1, "Morvek")])
        self.start = start

    def test_slot_files_and_lists_hold_one_cycle(self):
        box = self.box
        box.start(self.start, speed=10)
        lists = []
        for n in (1, 2):
            box.wait_for(CYCLE_END, timeout=180, count=n)
            lists.append((box.read("/tmp/DeviceList"), box.read("/tmp/tmpMIList"), milists(box)))
        box.stop()

        entries = [(k + 1, d.serial, d.device_code) for k, d in enumerate(self.devices)]
        for n, hhmm in enumerate(("1015", "1020")):
            with self.subTest(slot=hhmm):
                log, _ = cycle_texts(self.devices, "2024-03-05 %s:%s" % (hhmm[:2], hhmm[2:]), 0)
                self.assertEqual(box.read(slot_path("/tmp/test", "LOG", hhmm)), slot_file(log))
                device_list, staging, published = lists[n]
                self.assertEqual(len(device_list.splitlines()), len(self.devices))
                self.assertEqual(staging, milist(entries))
                self.assertEqual(published, ["MIList_%s_101500" % DAY])


if __name__ == "__main__":
    unittest.main()
