"""The time's-up rule when no check falls in minute 0: the 10:59 cycle waits
for a busy coordinator and the clock moves from 10:59 to 11:01:10 meanwhile
(as a long read or a stopped process would have it). The cycle ends at its
next check, saves no 10:59 slot, and the 11:01 slot is taken in its own
minute with every device's record."""
import re
import unittest

from harness import Sandbox, native_plant, segments, start_plant
from slotfiles import CYCLE_END, LOOP_START, slot_path

START = "2024-03-05 10:59:05"
TIMES_UP = "Time's up, Quit GetAllData()"
SERIALS = ["0000000121000001", "0000000121000002"]
RECORD = re.compile(r'<record dev_id="\d+" date="([^"]*)" sn="([0-9A-F]{16})">')


class UnseenHour(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        native_plant(self.box)
        # The first status query (the 10:59 cycle's first device) is busy.
        self.sim = start_plant(self, self.box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 3,
            "devices": [{"serial": s} for s in SERIALS],
            "coordinator": {"busy": [{"from": 1, "to": 1}]}}}})

    def test_a_cycle_carried_past_minute_0_ends_at_its_next_check(self):
        box = self.box
        box.start(START, speed=10, settable=True)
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
