"""The system log across the hour: a cycle that starts at 10:59 and is cut
short by the time's-up rule at 11:00 leaves the log open, yet the lines of
the 11:00 cycle go into the file of hour 11, each line into the file of the
hour it is stamped with."""
import re
import unittest

from harness import Sandbox, native_plant, start_plant
from slotfiles import DAY

START = "2024-03-05 10:58:55"
CYCLE_END = "======= main loop end ======="
SERIALS = ["0000000121000001", "0000000121000002"]


class LogHours(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        native_plant(self.box)
        # The coordinator is busy at the 10:59 cycle's status query (the
        # third), so that cycle waits into 11:00 and gives up.
        start_plant(self, self.box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 3,
            "devices": [{"serial": s} for s in SERIALS],
            "coordinator": {"busy": [{"from": 3, "to": 3}]}}}})

    def hour_file(self, hour):
        path = "/tmp/test/SYSLOG/%s/%02d" % (DAY, hour)
        return self.box.read(path).splitlines() if self.box.exists(path) else []

    def test_lines_after_times_up_go_into_their_own_hour(self):
        box = self.box
        box.start(START, speed=10)
        box.wait_for(CYCLE_END, timeout=240, count=2)
        box.stop()
        self.assertIn("Time's up, Quit GetAllData()", box.lines)

        for hour in (10, 11):
            lines = self.hour_file(hour)
            self.assertTrue(lines, hour)
            stamps = {l[:2] for l in lines}
            self.assertEqual(stamps, {"%02d" % hour}, [l for l in lines if l[:2] != "%02d" % hour])
        # The 11:00 cycle read both devices, and says so in hour 11.
        reads = [l for l in self.hour_file(11)
                 if re.match(r"11:0\d:\d\d, DataLogger GetMiPowerInfoV3\(\d\) OK", l)]
        self.assertEqual(len(reads), 2, self.hour_file(11))


if __name__ == "__main__":
    unittest.main()
