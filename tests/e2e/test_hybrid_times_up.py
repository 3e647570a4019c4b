"""The time's-up rule in a hybrid visit: the inverter answers every read
late, so that its six block reads take some 16 s; the visit of the 10:59
cycle runs into 11:00 among them and stops after the read that found the
hour (no battery read, no record, no slot file), and the 11:00 cycle, which
the rule never ends, reads the inverter whole and writes its record."""
import unittest

from harness import Sandbox, requests, segments
from slotfiles import (CYCLE_END, Hybrid, cycle_texts, hybrid_visit_reads, plant, slot_file,
                       slot_path, write_white_list)

# A slot at once: the first cycle is 10:59; its start-up and registration
# take some 23 s, so the hour comes halfway through the block reads.
START = "2024-03-05 10:59:29"
LOOP_START = "==== Run main loop start ===="
TIMES_UP = "Time's up, Quit GetAllData()"
HYB = "00000C0312345678"


class HybridTimesUp(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        # 250 ms of real time are 2.5 s of the daemon's, inside its 4 s budget.
        self.hyb = Hybrid(HYB, address=1, faults=[{"kind": "delay", "ms": 250, "function": 3}])
        write_white_list(self.box, [self.hyb], START)
        self.sim = plant(self, self.box, [self.hyb], sample_time=1, delay_us=4000000)

    def test_a_visit_into_the_hour_stops_and_the_hour_reads_it_whole(self):
        box = self.box
        box.start(START, speed=10)
        box.wait_for(CYCLE_END, timeout=240, count=1)
        box.stop()
        cycles = segments(box.lines, LOOP_START)
        self.assertIn(TIMES_UP, cycles[0])
        self.assertNotIn(TIMES_UP, cycles[1])
        self.assertIn(CYCLE_END, cycles[1])

        # The reads of the 10:59 visit are some of its block reads; the 11:00
        # visit has them all.
        visit = hybrid_visit_reads(1)
        reads = requests(self.sim, 0x03)
        cut = reads.index(visit[0], 1)
        self.assertTrue(0 < cut < 7, cut)
        self.assertEqual(reads[:cut], visit[:cut])
        self.assertEqual(reads[cut:cut + len(visit)], visit)

        self.assertFalse(box.exists(slot_path("/mnt", "LOG", "1059")))
        log, _ = cycle_texts([self.hyb], "2024-03-05 11:00", 0)
        self.assertEqual(box.read(slot_path("/mnt", "LOG", "1100")), slot_file(log))


if __name__ == "__main__":
    unittest.main()
