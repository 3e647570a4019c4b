"""A first address (the roster's DEVID) near the top of the bus range: the
devices get 250, 251, 252, 253 and then 1, 2, never 253 twice nor 0, the
address every unregistered device answers at; each is then read at its own."""
import unittest

from harness import Sandbox, native_plant, segments, start_plant

START = "2024-03-05 10:09:58"
CYCLE_END = "======= main loop end ======="
SERIALS = ["00000001%08X" % (0x31000000 + k) for k in range(6)]
ADDRESSES = [250, 251, 252, 253, 1, 2]


class FirstAddress(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        native_plant(self.box)
        self.box.model_list([(0, 1, 250, 1, "Morvek")])
        self.sim = start_plant(self, self.box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 2,
            "devices": [{"serial": s, "slot": 2 * k + 2} for k, s in enumerate(SERIALS)]}}})

    def test_no_address_repeats_and_none_is_zero(self):
        self.box.start(START, speed=10)
        self.box.wait_for(CYCLE_END, timeout=180, count=2)
        self.box.stop()
        lines = self.box.lines

        allocated = [(f["serial"], f["address"]) for f in self.sim.frames(dir="tx") if "address" in f]
        self.assertEqual(allocated, list(zip(SERIALS, ADDRESSES)))
        self.assertIn("First address 250 leaves 250 usable device addresses", lines)
        self.assertEqual([l for l in lines if l.startswith("i = ")],
                         ["i = %d, addr = %d, dev = -1, sn = %s" % (k, a, s)
                          for k, (s, a) in enumerate(zip(SERIALS, ADDRESSES))])
        second = segments(lines, "==== Run main GetAllData start ====")[1]
        self.assertEqual([l for l in second if l.startswith("#### GetMiPowerInfo(")],
                         ["#### GetMiPowerInfo(%d) OK : Address = %d, SN = %s ####" % (k, a, s)
                          for k, (s, a) in enumerate(zip(SERIALS, ADDRESSES))])


if __name__ == "__main__":
    unittest.main()
