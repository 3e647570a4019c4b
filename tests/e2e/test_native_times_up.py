"""The time's-up rule: a cycle that starts at 10:59 and is still waiting
for a busy coordinator at 11:00 gives up with -1, and the 11:00 slot starts
at once and runs to its end although it waits for the coordinator too. And
when no check falls in minute 0 (the clock moves from 10:59 to 11:01:10
during the wait, as a long read or a stopped process would have it), the
cycle ends at its next check all the same, saves no 10:59 slot, and the
11:01 slot is taken in its own minute with every device's record."""
import re
import unittest

from harness import (Sandbox, epoch, native_plant, requests, segments, start_plant,
                     white_list_entries)
from slotfiles import slot_path

START = "2024-03-05 10:58:55"
LOOP_START = "==== Run main loop start ===="
CYCLE_END = "======= main loop end ======="
SERIALS = ["0000000121000001", "0000000121000002"]
TIMES_UP = "Time's up, Quit GetAllData()"
RECORD = re.compile(r'<record dev_id="\d+" date="([^"]*)" sn="([0-9A-F]{16})">')


def busy_plant(case, busy):
    """A sandbox with a generation-3 coordinator and the two devices, busy
    for the status queries in the windows."""
    box = Sandbox()
    case.addCleanup(box.close)
    native_plant(box)
    sim = start_plant(case, box, {"ports": {"1": {
        "protocol": "coordinator", "generation": 3,
        "devices": [{"serial": s} for s in SERIALS],
        "coordinator": {"busy": busy}}}})
    return box, sim


class TimesUp(unittest.TestCase):
    def setUp(self):
        # Status queries: 1, 2 in the 10:58 cycle; 3 at 10:59 (busy until the
        # hour); 4 and 5 at 11:00 (the second busy once more); 7 at 11:01 busy,
        # so that the 11:00 results stay in the file while the test reads it.
        self.box, self.sim = busy_plant(self, [{"from": 3, "to": 3}, {"from": 5, "to": 5},
                                               {"from": 7, "to": 7}])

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



class UnseenHour(unittest.TestCase):
    def setUp(self):
        # The first status query (the 10:59 cycle's first device) is busy.
        self.box, self.sim = busy_plant(self, [{"from": 1, "to": 1}])

    def test_a_cycle_carried_past_minute_0_ends_at_its_next_check(self):
        box = self.box
        box.start("2024-03-05 10:59:05", speed=10, settable=True)
        box.wait_for("^sleep 60 sec.$", timeout=120)
        box.set_clock("2024-03-05 11:01:10")
        box.wait_for(CYCLE_END, timeout=120)
        box.stop()

        cycles = segments(box.lines, LOOP_START)
        at_1059 = cycles[0]
        quit_at = at_1059.index(TIMES_UP)
        self.assertEqual(at_1059[quit_at - 2:quit_at + 2],
                         ["sleep 60 sec.", "Morvek GetData end.", TIMES_UP,
                          "Continue main while loop."])
        self.assertFalse(box.exists(slot_path("/tmp/test", "LOG", "1059")))

        # The next slot, in its own minute, read whole.
        self.assertNotIn(TIMES_UP, cycles[1])
        self.assertIn(CYCLE_END, cycles[1])
        log = box.read(slot_path("/tmp/test", "LOG", "1101"))
        self.assertEqual(RECORD.findall(log), [("2024-03-05 11:01:00", s) for s in SERIALS])


if __name__ == "__main__":
    unittest.main()
