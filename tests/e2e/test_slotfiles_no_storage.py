"""No USB stick and no SD card: the slot files go below /tmp/test, both
missing-storage bits are set and reported at the report time (14:00) and
not before, and a copy that fails there is not tried again elsewhere."""
import os
import unittest

from harness import Sandbox
from slotfiles import (CYCLE_END, DAY, DUAL, SILENT, SINGLE, Mi, cycle_texts, plant, slot_file,
                       slot_path, syslog, write_white_list)

START = "2024-03-05 13:54:57"
ROOT = "/tmp/test"


class NoStorage(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.single = Mi(SINGLE, power={"Error_Code2": 0x0009})
        self.dual = Mi(DUAL)
        self.silent = Mi(SILENT, silent=True)
        self.devices = [self.single, self.dual, self.silent]
        write_white_list(self.box, self.devices, START)
        self.sim = plant(self, self.box, self.devices, usb=False)
        # The 13:55 ERRLOG copy fails: a plain file where its folder belongs.
        self.blocked = slot_path(ROOT, "ERRLOG", "")[:-1]
        self.box.write(self.blocked, "not a folder\n")

    def expected(self, hhmm):
        return cycle_texts(self.devices, "2024-03-05 %s:%s" % (hhmm[:2], hhmm[2:]), 5,
                           offline={SILENT})

    def test_bits_reported_at_the_even_hour_and_no_fallback(self):
        box = self.box
        box.start(START, speed=10)
        box.wait_for(CYCLE_END, timeout=120, count=1)
        staged_err = box.read("/tmp/tmperrlog")
        os.unlink(box.path(self.blocked))
        box.wait_for(CYCLE_END, timeout=120, count=2)
        box.stop()

        log, err = self.expected("1355")
        self.assertEqual(box.read(slot_path(ROOT, "LOG", "1355")), slot_file(log))
        # Not report time: the error codes and the off-line code only.
        self.assertEqual(staged_err, slot_file(err))
        self.assertNotIn("SYS_0001", staged_err)
        self.assertFalse(box.exists(slot_path(ROOT, "ERRLOG", "1355")))

        log, err = self.expected("1400")
        self.assertEqual(box.read(slot_path(ROOT, "LOG", "1400")), slot_file(log))
        at_1400 = box.read(slot_path(ROOT, "ERRLOG", "1400"))
        self.assertEqual(at_1400, slot_file(err))
        # Every device gets a record, each with both codes (the failed copy
        # below /tmp/test set no storage bit).
        self.assertEqual(at_1400.count("<code>SYS_0001_No_USB</code><code>SYS_0004_No_SD</code>"), 4)
        self.assertNotIn("SYS_0002", at_1400)

        saves = {hour: [l.split(", ", 1)[1] for l in syslog(box, ROOT, hour) if " : write " in l]
                 for hour in (13, 14)}
        self.assertEqual(saves, {
            13: ["DataLogger SaveLogXML() : write %s/XML/LOG/%s/1355 OK" % (ROOT, DAY),
                 "DataLogger SaveErrorLogXML() : write %s/XML/ERRLOG/%s/1355 Fail" % (ROOT, DAY)],
            14: ["DataLogger SaveLogXML() : write %s/XML/LOG/%s/1400 OK" % (ROOT, DAY),
                 "DataLogger SaveErrorLogXML() : write %s/XML/ERRLOG/%s/1400 OK" % (ROOT, DAY)],
        })
        self.assertFalse(box.exists("/mnt/XML"))
        self.assertFalse(box.exists("/tmp/sdcard"))


if __name__ == "__main__":
    unittest.main()
