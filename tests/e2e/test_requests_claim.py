"""When request files are carried out: one present at the start waits for
the second cycle; one written while the daemon carries out the previous
file (which it has claimed) is a new file, carried out in the next cycle,
never deleted unread."""
import unittest

from harness import Sandbox, native_plant, requests, start_plant
from requestfiles import CYCLE_END, REJOIN, WL_CHANGED, drop

START = "2024-03-05 10:09:58"
A = "0000000141000001"
DONE = "##### RunWhiteListChanged end #####"


class Claim(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        native_plant(self.box)
        # The rejoin goes unanswered while "slow" exists: the first file
        # takes a while.
        self.sim = start_plant(self, self.box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 3, "devices": [{"serial": A}],
            "coordinator": {"faults": [{"kind": "silent", "function": 0x4E,
                                        "while_file": "slow"}]}}}})

    def test_present_at_start_and_written_meanwhile(self):
        box = self.box
        drop(box, WL_CHANGED, "Rejoin\n")
        self.sim.flag("slow")
        box.start(START, speed=10)
        box.wait_for(CYCLE_END, timeout=180)
        self.assertTrue(box.exists(WL_CHANGED))
        self.assertEqual(requests(self.sim, 0x4E), [])

        box.wait_for("#### RunRejoin start ####", timeout=180)
        drop(box, WL_CHANGED, "Rejoin\n")
        box.wait_for(DONE, timeout=180)
        self.sim.flag("slow", False)
        self.assertTrue(box.exists(WL_CHANGED))
        self.assertEqual(requests(self.sim, 0x4E), [REJOIN] * 2)   # both attempts unanswered

        box.wait_for(DONE, timeout=180, count=2)
        box.wait_for(CYCLE_END, timeout=180, count=3)
        box.stop()
        self.assertFalse(box.exists(WL_CHANGED))
        self.assertEqual(requests(self.sim, 0x4E), [REJOIN] * 3)
        self.assertEqual(box.lines.count("#### RunRejoin OK ####"), 1)
        # The second file in the third cycle, not the second.
        cycle_ends = [k for k, l in enumerate(box.lines) if l == CYCLE_END]
        done = [k for k, l in enumerate(box.lines) if l == DONE]
        self.assertTrue(cycle_ends[0] < done[0] < cycle_ends[1] < done[1] < cycle_ends[2])


if __name__ == "__main__":
    unittest.main()
