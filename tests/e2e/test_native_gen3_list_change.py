"""Generation 3: a download of the coordinator's list that failed is tried
again at the next registration pass although the count did not change; a
serial that joins the list later rebuilds the table, and the devices that
were already known keep what was read of them, so their power blocks are
read in the very next cycle."""
import unittest

from harness import Sandbox, native_plant, requests, segments, start_plant

START = "2024-03-05 10:09:58"
CYCLE_END = "======= main loop end ======="
POLL_START = "==== Run main GetAllData start ===="
LISTED = ["00000001%08X" % (0x41000000 + 0x111 * k) for k in range(5)]
JOINS = "00000001AAAA0001"
DOWNLOADED = "#### GetWhiteListSN OK ####"


class ListChange(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        native_plant(self.box)
        # The first page goes unanswered three times at start.
        self.sim = start_plant(self, self.box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 3,
            "devices": [{"serial": s} for s in LISTED + [JOINS]],
            "coordinator": {"white_list": LISTED,
                            "joins": [{"serial": JOINS, "while_file": "join"}],
                            "faults": [{"kind": "silent", "function": 0x31, "from": 2, "to": 4}]}}}})

    def test_retry_and_rebuild(self):
        self.box.start(START, speed=10)
        self.box.wait_for(DOWNLOADED, timeout=180)
        self.box.wait_for(CYCLE_END, timeout=180, count=3)
        self.sim.flag("join")
        self.box.wait_for(DOWNLOADED, timeout=180, count=2)
        done = len(self.box.matching("^" + CYCLE_END + "$"))
        self.box.wait_for(CYCLE_END, timeout=180, count=done + 2)
        self.box.stop()
        lines = self.box.lines

        # Init: the checksum fails and nothing is polled; the first
        # registration pass (after the second cycle) fetches the same list
        # again, and the next cycle identifies every device.
        self.assertIn("#### GetWhiteListSN Check Sum Error ####", lines)
        cycles = segments(lines, POLL_START)
        fetched = [k for k, c in enumerate(cycles) if DOWNLOADED in c]
        self.assertEqual(fetched[0], 1)
        for k in (0, 1):
            self.assertFalse([l for l in cycles[k] if l.startswith("Debug : index")])
        self.assertEqual([l for l in cycles[2] if l.startswith("Debug : index")],
                         ["Debug : index %d, m_Err = 0, m_loopflag = 10" % k for k in range(5)])

        # After the rebuild the known devices give power blocks at once; only
        # the new one is identified.
        after = cycles[fetched[-1] + 1]
        self.assertEqual([l for l in after if l.startswith("#### GetMiPowerInfoV3(")],
                         ["#### GetMiPowerInfoV3(%d) OK : Address = %d, SN = %s ####" % (k, k + 1, s)
                          for k, s in enumerate(LISTED)])
        self.assertEqual([l for l in after if l.startswith("Debug : index")],
                         ["Debug : index %d, m_Err = 0, m_loopflag = 0" % k for k in range(5)]
                         + ["Debug : index 5, m_Err = 0, m_loopflag = 10"])
        pages = [(f[8] << 8 | f[9], f[10] << 8 | f[11]) for f in requests(self.sim, 0x31)]
        self.assertEqual(pages, [(0, 5)] * 4 + [(0, 6)])


if __name__ == "__main__":
    unittest.main()
