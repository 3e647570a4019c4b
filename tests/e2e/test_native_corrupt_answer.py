"""Generation 2: a micro-inverter whose power answers come with a bad CRC,
read with an answer budget of several 200 ms passes. Bytes came, so every
attempt is a "CRC Error" (console and system log) and nobody is registered
again; its neighbour is read as usual, and its own values are back once its
answers are sound."""
import unittest

from harness import (Sandbox, epoch, native_plant, requests, segments, start_plant,
                     white_list_text)
from slotfiles import syslog

START = "2024-03-05 10:09:58"
CYCLE_END = "======= main loop end ======="
POLL_START = "==== Run main GetAllData start ===="
A, B = "0000000112345678", "0000000312340001"
BUDGET_US = 1000000   # five passes


class CorruptAnswer(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        native_plant(self.box, delay_us=BUDGET_US)
        t0 = epoch(START)
        self.box.write("/usr/home/White-List.txt", white_list_text([(A, 1, t0), (B, 3, t0)]))
        self.sim = start_plant(self, self.box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 2, "devices": [
                {"serial": A, "faults": [{"kind": "bad_crc", "function": 3,
                                          "while_file": "A-bad"}]},
                {"serial": B},
            ]}}})

    def test_bad_crc_is_a_crc_error_without_re_registration(self):
        self.box.start(START, speed=10)
        self.box.wait_for(CYCLE_END, timeout=120)      # registered, identification read
        self.sim.flag("A-bad")
        self.box.wait_for(CYCLE_END, timeout=120, count=2)
        self.sim.flag("A-bad", False)
        self.box.wait_for(CYCLE_END, timeout=120, count=3)
        self.box.stop()
        lines = self.box.lines
        cycles = segments(lines, POLL_START)

        crc = "#### GetMiPowerInfo(0) CRC Error : Address = 1, SN = %s ####" % A
        self.assertEqual(cycles[1].count(crc), 3)
        self.assertIn("Debug : index 0, m_Err = 1, m_loopflag = 1", cycles[1])
        self.assertFalse([l for l in lines if l.startswith("#### GetMiPowerInfo(0) No Response")])
        self.assertNotIn("#### ReRegiser start ####", lines)
        self.assertIn("#### GetMiPowerInfo(1) OK : Address = 2, SN = %s ####" % B, cycles[1])
        self.assertIn("#### GetMiPowerInfo(0) OK : Address = 1, SN = %s ####" % A, cycles[2])

        # On the line: the drain's removals and the allocations at start, nothing more.
        self.assertEqual([f[0] for f in requests(self.sim, 0xFE)], [0, 0, 0])
        self.assertEqual([(f[7:15].hex().upper(), f[15]) for f in requests(self.sim, 0xFF)],
                         [(A, 1), (B, 2)])

        log = [l[10:] for l in syslog(self.box, "/tmp/test", 10)]   # after "HH:MM:SS, "
        self.assertEqual(log.count("DataLogger GetMiPowerInfo(0) CRC Error : Address = 1, SN = %s"
                                   % A), 3, "\n".join(log))
        self.assertFalse([l for l in log if "reregister" in l or "ReRegiser" in l])


if __name__ == "__main__":
    unittest.main()
