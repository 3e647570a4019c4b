"""Generation 3 with a full list of 253 serials whose byte sum exceeds
0xFFFF: the coordinator reports the sum in two bytes, the download checks
and the whole plant is polled."""
import unittest

from harness import Sandbox, native_plant, requests, segments, start_plant

START = "2024-03-05 10:09:58"
CYCLE_END = "======= main loop end ======="
SERIALS = ["00000001FEFE%04X" % (0x8000 + 37 * k) for k in range(253)]


class LargeList(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        native_plant(self.box)
        self.sim = start_plant(self, self.box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 3,
            "devices": [{"serial": s} for s in SERIALS]}}})

    def test_whole_list_is_downloaded_and_polled(self):
        self.assertGreater(sum(sum(bytes.fromhex(s)) for s in SERIALS), 0xFFFF)
        self.box.start(START, speed=20)
        self.box.wait_for(CYCLE_END, timeout=400)
        self.box.stop()
        lines = self.box.lines

        self.assertEqual(len(requests(self.sim, 0x31)), 26)
        self.assertIn("#### GetWhiteListSN OK ####", lines)
        self.assertIn("################ m_snCount = 253 #################", lines)
        first = segments(lines, "==== Run main GetAllData start ====")[0]
        # Every identification read succeeded (it leaves 10 in m_loopflag).
        self.assertEqual([l for l in first if l.startswith("Debug : index")],
                         ["Debug : index %d, m_Err = 0, m_loopflag = 10" % k for k in range(253)])


if __name__ == "__main__":
    unittest.main()
