"""A USB stick that refuses the slot files: where the day's LOG and ERRLOG
folders should be, plain files stand, so the copies fail. The slots go to
the fallback tree below /tmp/test, the failure bit is reported at the next
report time (14:00), and once the folders can be made again the copy
succeeds and the bit is gone by the following report time (16:00). The
clock jumps from after the 14:05 cycle to a few seconds before 15:55, so
the two hours between cost no real time."""
import os
import unittest

from harness import Sandbox
from slotfiles import (CYCLE_END, DAY, DUAL, SILENT, SINGLE, Mi, cycle_texts, plant, slot_file,
                       slot_path, syslog, write_white_list)

START = "2024-03-05 13:54:50"
SPEED = 40
# After the 14:05 cycle: the 15:55 cycle and the 16:00 report time follow.
JUMP_TO = "2024-03-05 15:54:50"
CYCLE = "2024-03-05 %s:%s"
# A Show Time line of the idle loop after the 16:00 cycle.
AFTER_1600 = r"^localtime : 2024/03/05 day\[2\] 16:0(0:[1-5]|[1-4]:)"


def cycle(hhmm):
    return CYCLE % (hhmm[:2], hhmm[2:])


class UsbCopyFails(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.single = Mi(SINGLE)
        # No grid voltage: both channel records carry the fixed zero currents.
        self.dual = Mi(DUAL, power={"Vac": 0, "Error_Code1": 0x1800})
        self.silent = Mi(SILENT, silent=True)
        self.devices = [self.single, self.dual, self.silent]
        write_white_list(self.box, self.devices, START)
        # Budgets of 4 s on the daemon's clock: 100 ms of real time.
        self.sim = plant(self, self.box, self.devices, delay_us=8000000)
        self.blocked = [slot_path("/mnt", kind, "")[:-1] for kind in ("LOG", "ERRLOG")]
        for path in self.blocked:
            self.box.write(path, "not a folder\n")

    def expected(self, hhmm, sys_flags, skipped=()):
        log, err = cycle_texts(self.devices, cycle(hhmm), sys_flags, offline={SILENT},
                               skipped=skipped)
        return slot_file(log), slot_file(err)

    def read_slots(self, root, hhmm):
        return tuple(self.box.read(slot_path(root, kind, hhmm)) for kind in ("LOG", "ERRLOG"))

    def test_fallback_report_and_recovery(self):
        box = self.box
        box.start(START, speed=SPEED, settable=True)

        # 13:55: both copies fail, the fallback tree takes the slot.
        box.wait_for(CYCLE_END, timeout=120, count=1)
        self.assertEqual(self.read_slots("/tmp/test", "1355"), self.expected("1355", 0))
        saves = [l.split(", ", 1)[1] for l in syslog(box, "/mnt", 13) if " : write " in l]
        self.assertEqual(saves, [
            "DataLogger SaveLogXML() : write /mnt/XML/LOG/%s/1355 Fail" % DAY,
            "DataLogger SaveLogXML() : write to tmp OK",
            "DataLogger SaveErrorLogXML() : write /mnt/XML/ERRLOG/%s/1355 Fail" % DAY,
            "DataLogger SaveErrorLogXML() : write to tmp OK",
        ])

        # 14:00, report time: every device's record carries the failure bit;
        # the copy fails again. Then the folders may be made again.
        box.wait_for(CYCLE_END, timeout=120, count=2)
        at_1400 = self.read_slots("/tmp/test", "1400")
        for path in self.blocked:
            os.unlink(box.path(path))
        self.assertEqual(at_1400, self.expected("1400", 2))
        self.assertEqual(at_1400[1].count("<code>SYS_0002_Save_USB_Fail</code>"), 4)

        # 14:05: saved on the stick again, nothing in the fallback tree.
        box.wait_for(CYCLE_END, timeout=120, count=3)
        at_1405 = self.read_slots("/mnt", "1405")
        self.assertEqual(at_1405, self.expected("1405", 2))
        self.assertNotIn("SYS_0002", at_1405[1])
        self.assertFalse(box.exists(slot_path("/tmp/test", "LOG", "1405")))
        self.assertFalse(box.exists(slot_path("/tmp/test", "ERRLOG", "1405")))
        box.set_clock(JUMP_TO)

        # 16:00, the next report time: the bit was cleared by the copies since,
        # so no record carries a system code and the clean MI gets none. The
        # silent device has been skipped since its third failed visit.
        box.wait_for(AFTER_1600, timeout=120)
        at_1600 = self.read_slots("/mnt", "1600")
        box.stop()
        self.assertEqual(at_1600, self.expected("1600", 0, skipped={SILENT}))
        self.assertNotIn("SYS_", at_1600[1])
        saves = [l.split(", ", 1)[1] for l in syslog(box, "/mnt", 16) if " : write " in l]
        self.assertEqual(saves, [
            "DataLogger SaveLogXML() : write /mnt/XML/LOG/%s/1600 OK" % DAY,
            "DataLogger SaveErrorLogXML() : write /mnt/XML/ERRLOG/%s/1600 OK" % DAY,
        ])


if __name__ == "__main__":
    unittest.main()
