"""A first cycle cut short by the time's-up rule: the daemon starts at
10:59, records the first device of a generation-3 plant and is still
waiting for the busy coordinator at 11:00. The 11:00 slot files hold the
records of 11:00 only, none of the abandoned 10:59 cycle."""
import re
import unittest

from harness import Sandbox, native_plant, segments, start_plant
from slotfiles import CYCLE_END, LOOP_START, slot_path

START = "2024-03-05 10:59:20"
SILENT = "0000000121000001"   # never answers: an off-line LOG and ERRLOG record per visit
ANSWERS = "0000000121000002"
RECORD = re.compile(r'<record dev_id="\d+" date="([^"]*)" sn="([0-9A-F]{16})">')


def records(text):
    """(date, sn) of every record of a slot file."""
    return RECORD.findall(text)


class FirstCycleCutShort(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        native_plant(self.box)
        # Status queries: 1 (idle) and 2 (busy until the hour) at 10:59,
        # then idle.
        start_plant(self, self.box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 3,
            "devices": [{"serial": SILENT, "faults": [{"kind": "silent"}]},
                        {"serial": ANSWERS}],
            "coordinator": {"busy": [{"from": 2, "to": 2}]}}}})

    def test_the_hour_slot_holds_only_its_own_records(self):
        box = self.box
        box.start(START, speed=10)
        box.wait_for(CYCLE_END, timeout=240)
        log = box.read(slot_path("/tmp/test", "LOG", "1100"))
        errlog = box.read(slot_path("/tmp/test", "ERRLOG", "1100"))
        box.stop()

        # The 10:59 cycle made a record, then gave up in the busy wait.
        at_1059 = segments(box.lines, LOOP_START)[0]
        quit_at = at_1059.index("Time's up, Quit GetAllData()")
        self.assertIn("==================== Set Log XML start ====================",
                      at_1059[:quit_at])
        self.assertNotIn(CYCLE_END, at_1059)

        hour = "2024-03-05 11:00:00"
        self.assertEqual(records(log), [(hour, SILENT), (hour, ANSWERS)])
        self.assertEqual(records(errlog), [(hour, SILENT)])
        for text in (log, errlog):
            self.assertTrue(text.startswith("<records>"))
            self.assertEqual(text.count("</records>"), 1)
            self.assertEqual(len(text) % 3, 0)


if __name__ == "__main__":
    unittest.main()
