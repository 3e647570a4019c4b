"""Generation 2: a micro-inverter that falls silent fails three visits in a
row, is skipped with "Error 3 times" on the fourth, and is registered again
by the re-registration pass once it answers; its neighbour is read every
cycle all along."""
import re
import unittest

from harness import Sandbox, native_plant, segments, start_plant

START = "2024-03-05 10:09:58"
CYCLE_END = "======= main loop end ======="
POLL_START = "==== Run main GetAllData start ===="
REREG_START = "==== ReRegister part start ===="
A, B = "0000000112345678", "0000000312340001"
ERROR_3 = "Addr 1 SN %s Error 3 times, call ReRegister() later" % A


class Offline(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        native_plant(self.box)
        self.sim = start_plant(self, self.box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 2, "devices": [
                {"serial": A, "slot": 3, "faults": [{"kind": "silent", "while_file": "A-off"}]},
                {"serial": B, "slot": 7},
            ]}}})

    def test_three_failed_visits_take_it_offline_until_it_answers(self):
        self.box.start(START, speed=10)
        self.box.wait_for(CYCLE_END, timeout=120)      # registered, codes read
        self.sim.flag("A-off")
        self.box.wait_for(re.escape(ERROR_3), timeout=240)
        self.sim.flag("A-off", False)
        done = self.box.wait_for(r"^#### ReRegiser\(1\) OK! ####$", timeout=120)
        self.assertEqual(done, 1)
        self.box.wait_for(r"^#### GetMiPowerInfo\(0\) OK", timeout=120,
                          count=1 + len(self.box.matching(r"^#### GetMiPowerInfo\(0\) OK")))
        self.box.stop()

        cycles = segments(self.box.lines, POLL_START)
        first_error = next(k for k, c in enumerate(cycles) if ERROR_3 in c)
        self.assertEqual(first_error, 4)   # cycle 1 reads the codes, 2 to 4 fail
        debug = [[int(m.group(1)) for m in map(re.compile(r"^Debug : index 0, m_Err = (\d+),").match, c)
                  if m] for c in cycles[:first_error + 1]]
        self.assertEqual(debug, [[0], [1], [2], [3], [3]])   # one count per visit
        for k in (1, 2, 3):
            with self.subTest(cycle=k + 1):
                self.assertEqual(cycles[k].count(
                    "#### GetMiPowerInfo(0) No Response : Address = 1, SN = %s ####" % A), 3)
        # Skipped: no read of its own in that cycle.
        self.assertFalse([l for l in cycles[first_error] if l.startswith("#### GetMiPowerInfo(0)")])
        # Its neighbour was read in every cycle from the second on (the last
        # one was cut short by the stop).
        for k, cycle in enumerate(cycles[1:-1], 2):
            with self.subTest(neighbour_cycle=k):
                self.assertIn("#### GetMiPowerInfo(1) OK : Address = 2, SN = %s ####" % B, cycle)

        # Only once it was offline did the re-registration pass take it up, and
        # the pass re-registered it and read its identification block.
        passes = segments(self.box.lines, REREG_START)
        tried = [k for k, p in enumerate(passes)
                 if "#### ReRegiser start ####" in p[:p.index("===== ReRegister part end =====")]]
        self.assertTrue(tried)
        self.assertEqual(tried[0], first_error - 1)     # passes start with cycle 2
        ok_pass = next(p for p in passes if "#### ReRegiser(1) OK! ####" in p)
        ok_pass = ok_pass[:ok_pass.index("===== ReRegister part end =====")]
        self.assertIn("#### GetMiIDInfo start ####", ok_pass[ok_pass.index("#### ReRegiser(1) OK! ####"):])
        self.assertIn("DoReRegister 1 device", self.box.lines)


if __name__ == "__main__":
    unittest.main()
