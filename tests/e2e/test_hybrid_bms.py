"""Battery files of three hybrid inverters on an SD card: the hourly file
per inverter with its header only when it is new; every row with its time
stamp, its line feed and the header's columns, also when modules 1, 7 and
16 do not answer; a battery that answers no module writes no row and
changes no storage flag; a file that cannot be written on the card goes to
the same name below /tmp/test and sets the card's failure bit, which the
next good write clears (as the ERRLOG records of the 10:00 report show)."""
import unittest

from harness import Sandbox
from slotfiles import (BMS_HEADER, CYCLE_END, Hybrid, bms_row, cycle_texts, hybrid_errlog_record,
                       plant, slot_file, slot_path, write_white_list)

START = "2024-03-05 09:49:57"
CYCLES = ["2024-03-05 09:50", "2024-03-05 09:55", "2024-03-05 10:00"]
H1, H2, H3 = "00000C0311110001", "00000C0422220002", "00000C0533330003"
SD, TEST = "/tmp/sdcard", "/tmp/test"
SAVE_SD_FAIL = 8


def bms(root, serial, hour):
    return "%s/BMS/20240305/%s_%02d" % (root, serial, hour)


class HybridBatteryFiles(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        # In table order: H2 (its 10 o'clock file on the card cannot be
        # made), H1 (modules silent on flags), H3 (an error word: it gets
        # an ERRLOG record every cycle).
        self.h2 = Hybrid(H2, address=1)
        self.h1 = Hybrid(H1, address=2, bms_silent=[
            {"modules": [1, 7, 16], "half": "first", "while_file": "some-silent"},
            {"modules": "all", "half": "first", "while_file": "all-silent"}])
        self.h3 = Hybrid(H3, address=3, rt={"DD_Error_COD2_Record": 0x0008})
        self.devices = [self.h2, self.h1, self.h3]
        write_white_list(self.box, self.devices, START)
        self.sim = plant(self, self.box, self.devices, delay_us=4000000, usb=False)
        self.box.makedirs(SD)
        self.box.makedirs(bms(SD, H2, 10))   # a folder where the file should be

    def test_hourly_files_rows_and_storage_flags(self):
        box = self.box
        box.start(START, speed=20)
        box.wait_for(CYCLE_END, timeout=240, count=1)
        self.sim.flag("some-silent")
        box.wait_for(CYCLE_END, timeout=240, count=2)
        self.sim.flag("some-silent", False)
        self.sim.flag("all-silent")
        box.wait_for(CYCLE_END, timeout=300, count=3)
        box.stop()
        c1, c2, c3 = CYCLES

        # New hour, new file with its header; the same hour, a row more.
        # All 16 modules: 2 + 896 cells; modules 1, 7 and 16 silent: the
        # same columns with theirs empty.
        h1_09 = box.read(bms(SD, H1, 9))
        self.assertEqual(h1_09, BMS_HEADER + bms_row(self.h1, c1) + bms_row(self.h1, c2, {1, 7, 16}))
        for line in h1_09.split("\n")[:3]:
            self.assertEqual(len(line.split(",")), 2 + 896)
        self.assertEqual(box.read(bms(SD, H2, 9)), BMS_HEADER + bms_row(self.h2, c1) + bms_row(self.h2, c2))

        # 10:00: H1's battery answers no module: no file, no row, no flag.
        self.assertFalse(box.exists(bms(SD, H1, 10)))
        self.assertFalse(box.exists(bms(TEST, H1, 10)))
        log_10 = box.read(SD + "/SYSLOG/20240305/10").split("\n")
        said = [l.split(", ", 1)[1] for l in log_10 if "SaveBMS()" in l]
        self.assertEqual(said, [
            "DataLogger SaveBMS() : open %s Fail" % bms(SD, H2, 10),
            "DataLogger SaveBMS() : write to tmp OK",
            "DataLogger SaveBMS() : no module answered, no row written",
            "DataLogger SaveBMS() : write %s OK" % bms(SD, H3, 10),
        ])
        # H2's row went to the fallback tree; H3's to the card.
        self.assertEqual(box.read(bms(TEST, H2, 10)), BMS_HEADER + bms_row(self.h2, c3))
        self.assertEqual(box.read(bms(SD, H3, 10)), BMS_HEADER + bms_row(self.h3, c3))

        # The report at 10:00: H2's failed write set the card's bit, H1's
        # empty battery left it, H3's good write cleared it again.
        err = (hybrid_errlog_record(self.h2, c3, False, SAVE_SD_FAIL)
               + hybrid_errlog_record(self.h1, c3, False, SAVE_SD_FAIL)
               + hybrid_errlog_record(self.h3, c3, False, 0))
        self.assertIn("<code>SYS_0008_Save_SD_Fail</code>", err)
        self.assertEqual(box.read(slot_path(SD, "ERRLOG", "1000")), slot_file(err))
        for hhmm, cycle in zip(("0950", "0955", "1000"), CYCLES):
            log, errs = cycle_texts(self.devices, cycle, 0)
            with self.subTest(slot=hhmm):
                self.assertEqual(box.read(slot_path(SD, "LOG", hhmm)), slot_file(log))
                if hhmm != "1000":
                    self.assertEqual(box.read(slot_path(SD, "ERRLOG", hhmm)), slot_file(errs))


if __name__ == "__main__":
    unittest.main()
