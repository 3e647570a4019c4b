"""The tick loop under a controlled clock: which slots start a cycle, and
which steps a cycle runs. The test family's LOG copies name the slots that
ran, so each scenario reads the slot times off the files."""
import os
import re
import unittest

from harness import Sandbox

DAY = "20240305"
CYCLE_START = r"^==== Run main loop start ====$"
CYCLE_END = r"^======= main loop end =======$"


def plant(box, sample_time, records=6):
    """Enough test records that every LOG staging file is copied."""
    box.dlsetting(sms={"sample_time": str(sample_time), "upload_time": "15"})
    box.model_list([(i, i + 1, i + 1, 1, "Test") for i in range(records)])
    for kind in ("LOG", "ERRLOG", "ENV"):
        box.makedirs("/tmp/test/XML/%s/%s" % (kind, DAY))


def slots(box):
    return sorted(os.listdir(box.path("/tmp/test/XML/LOG/" + DAY)))


class Scheduling(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)

    def test_first_cycle_waits_for_the_next_due_minute(self):
        plant(self.box, 5)
        self.box.start("2024-03-05 10:07:00", speed=60)
        self.box.wait_for(CYCLE_END, timeout=120, count=3)
        self.assertEqual(slots(self.box), ["1010", "1015", "1020"])
        # Every banner shown before the first cycle is from before 10:10:01.
        first = self.box.lines.index("==== Run main loop start ====")
        banners = [l for l in self.box.lines[:first] if l.startswith("localtime : ")]
        self.assertTrue(banners)
        for b in banners:
            self.assertRegex(b, r" (10:0[789]:\d\d|10:10:00)$")

    def test_started_inside_a_due_minute_runs_at_once(self):
        plant(self.box, 5)
        self.box.start("2024-03-05 10:10:30", speed=10)
        self.box.wait_for(CYCLE_END, timeout=60)
        self.assertEqual(slots(self.box), ["1010"])

    def test_sample_time_7_leaves_a_short_gap_at_the_hour(self):
        plant(self.box, 7)
        self.box.start("2024-03-05 10:48:50", speed=60)
        self.box.wait_for(CYCLE_END, timeout=180, count=4)
        self.assertEqual(slots(self.box), ["1049", "1056", "1100", "1107"])

    def test_changed_sample_time_takes_effect_after_the_next_cycle(self):
        plant(self.box, 5)
        self.box.start("2024-03-05 10:04:50", speed=30)
        self.box.wait_for(CYCLE_END, timeout=60)  # the 10:05 cycle
        self.box.dlsetting(sms={"sample_time": "2"})
        # 10:06 and 10:08 are tested with the old value; 10:10 reads the new one.
        self.box.wait_for(CYCLE_END, timeout=120, count=4)
        self.assertEqual(slots(self.box), ["1005", "1010", "1012", "1014"])

    def test_registration_steps_start_with_the_second_cycle(self):
        plant(self.box, 1, records=1)
        self.box.start("2024-03-05 10:09:55", speed=30)
        self.box.wait_for(CYCLE_END, timeout=60, count=2)
        steps = [l for l in self.box.lines
                 if re.match(r"^==== Run main (\w+) start ====$", l)]
        self.assertEqual(steps, [
            "==== Run main loop start ====", "==== Run main Init start ====",
            "==== Run main GetAllData start ====",
            "==== Run main loop start ====", "==== Run main Init start ====",
            "==== Run main GetAllData start ====", "==== Run main ReRegister start ====",
            "==== Run main AllRegister start ====", "==== Run main SaveList start ====",
        ])
        self.assertIn("1 Test SaveList start~", self.box.lines)

    def test_no_cycle_until_a_positive_sample_time_is_read(self):
        plant(self.box, 0)
        self.box.start("2024-03-05 10:07:50", speed=60)
        # Three minutes pass without a cycle; the console says why once.
        self.box.wait_for(r"localtime : 2024/03/05 day\[2\] 10:11:00", timeout=60)
        self.assertEqual(self.box.matching(CYCLE_START), [])
        self.assertEqual(len(self.box.matching(r"^Sample time 0 is not positive")), 1)
        self.box.dlsetting(sms={"sample_time": "1"})
        self.box.wait_for(CYCLE_END, timeout=60)
        self.assertEqual(len(self.box.matching(r"^Sample time 0 is not positive")), 1)
        self.assertEqual(len(slots(self.box)), 1)


if __name__ == "__main__":
    unittest.main()
