"""The failure count belongs to one device visit: a cycle that the time's-up
rule ends inside a visit whose read had failed leaves nothing to the next
cycle's first device. Two micro-inverters, the second silent in the 10:59
cycle; the clock is set to 11:00 during its power read. The 11:00 slot holds
both records with their values and Status 0, and no off-line record (no
ERRLOG slot file at all)."""
import time
import unittest

from harness import Sandbox, requests, segments
from slotfiles import (CYCLE_END, LOOP_START, Mi, cycle_texts, plant, slot_file, slot_path,
                       write_white_list)

START = "2024-03-05 10:59:05"
TIMES_UP = "Time's up, Quit GetAllData()"
A, B = "0000000112345678", "0000000312340001"


def power_reads_of(sim, addr):
    return [f for f in requests(sim, 0x03) if f[0] == addr and f[2:4] == b"\x02\x00"]


class VisitCount(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.a = Mi(A)
        self.b = Mi(B, faults=[{"kind": "silent", "while_file": "B-off"}])
        write_white_list(self.box, [self.a, self.b], START)
        self.sim = plant(self, self.box, [self.a, self.b], sample_time=1)
        self.sim.flag("B-off")

    def test_a_visit_cut_short_leaves_no_count_to_the_next_device(self):
        box, sim = self.box, self.sim
        box.start(START, speed=10, settable=True)
        deadline = time.monotonic() + 120
        # The last of the three tries of its power read is on its way, and
        # goes unanswered: the clock moves on, the device answers again.
        while len(power_reads_of(sim, 2)) < 3:
            self.assertLess(time.monotonic(), deadline, "no power read of the second device")
            time.sleep(0.01)
        box.set_clock("2024-03-05 11:00:10")
        sim.flag("B-off", False)
        box.wait_for(CYCLE_END, timeout=120)
        box.stop()

        self.assertFalse(box.exists(slot_path("/mnt", "LOG", "1059")))
        log, errlog = cycle_texts([self.a, self.b], "2024-03-05 11:00", 0)
        self.assertEqual(box.read(slot_path("/mnt", "LOG", "1100")), slot_file(log))
        # No error words, no report time: no ERRLOG record, so no slot file.
        self.assertEqual(errlog, "")
        self.assertFalse(box.exists(slot_path("/mnt", "ERRLOG", "1100")))

        cycles = segments(box.lines, LOOP_START)
        # Cut short right after the second device's failed power read.
        at_1059 = cycles[0]
        self.assertIn("#### GetMiPowerInfo(1) No Response : Address = 2, SN = %s ####" % B,
                      at_1059)
        self.assertIn(TIMES_UP, at_1059)
        self.assertNotIn("Debug : index 1, m_Err = 1, m_loopflag = 1", at_1059)
        self.assertNotIn(TIMES_UP, cycles[1])
        self.assertIn("Debug : index 0, m_Err = 0, m_loopflag = 0", cycles[1])
        self.assertIn("Debug : index 1, m_Err = 0, m_loopflag = 0", cycles[1])


if __name__ == "__main__":
    unittest.main()
