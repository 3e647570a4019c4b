"""The time's-up rule: a cycle that starts at 10:59 and is still waiting
for a busy coordinator at 11:00 gives up with -1, and the 11:00 slot starts
at once and runs to its end although it waits for the coordinator too."""
import unittest

from harness import (Sandbox, epoch, native_plant, requests, segments, start_plant,
                     white_list_entries)

START = "2024-03-05 10:58:55"
LOOP_START = "==== Run main loop start ===="
CYCLE_END = "======= main loop end ======="
SERIALS = ["0000000121000001", "0000000121000002"]


class TimesUp(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        native_plant(self.box)
        # Status queries: 1, 2 in the 10:58 cycle; 3 at 10:59 (busy until the
        # hour); 4 and 5 at 11:00 (the second busy once more); 7 at 11:01 busy,
        # so that the 11:00 results stay in the file while the test reads it.
        self.sim = start_plant(self, self.box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 3,
            "devices": [{"serial": s} for s in SERIALS],
            "coordinator": {"busy": [{"from": 3, "to": 3}, {"from": 5, "to": 5},
                                     {"from": 7, "to": 7}]}}}})

    def test_cycle_into_the_hour_ends_and_the_hour_slot_runs(self):
        self.box.start(START, speed=10)
        self.box.wait_for(CYCLE_END, timeout=240, count=2)
        text = self.box.read("/usr/home/White-List_V3.txt")
        self.box.stop()
        cycles = segments(self.box.lines, LOOP_START)

        at_1059 = cycles[1]
        self.assertIn("sleep 60 sec.", at_1059)
        # Still in the busy wait when the hour came: the walk stops there.
        quit_at = at_1059.index("Time's up, Quit GetAllData()")
        self.assertEqual(at_1059[quit_at - 2:quit_at + 2],
                         ["sleep 60 sec.", "Morvek GetData end.", "Time's up, Quit GetAllData()",
                          "Continue main while loop."])
        self.assertNotIn("==== Run main ReRegister start ====", at_1059)
        self.assertFalse([l for l in at_1059 if l.startswith("#### GetMiPowerInfoV3(")])

        at_1100 = cycles[2]
        self.assertIn("sleep 60 sec.", at_1100)
        self.assertNotIn("Time's up, Quit GetAllData()", at_1100)
        self.assertEqual([l for l in at_1100 if l.startswith("#### GetMiPowerInfoV3(")],
                         ["#### GetMiPowerInfoV3(%d) OK : Address = %d, SN = %s ####" % (k, k + 1, s)
                          for k, s in enumerate(SERIALS)])
        for step in ("==== Run main ReRegister start ====", "==== Run main AllRegister start ====",
                     "==== Run main SaveList start ====", CYCLE_END):
            self.assertIn(step, at_1100)
        # Power reads: none at 10:58 (identification), none at 10:59, both at 11:00.
        power = [f[3:8] for f in requests(self.sim, 0x33) if f[8:10] == b"\x02\x00"]
        self.assertEqual(power[:2], [bytes.fromhex(s)[3:] for s in SERIALS])

        # The first device was read in the 11:00 slot's own minute, the second
        # after the coordinator's minute of being busy.
        times = [t for _, _, t in white_list_entries(text)]
        hour = epoch("2024-03-05 11:00:00")
        self.assertTrue(hour <= times[0] < hour + 60, times)
        self.assertGreaterEqual(times[1], hour + 60)


if __name__ == "__main__":
    unittest.main()
