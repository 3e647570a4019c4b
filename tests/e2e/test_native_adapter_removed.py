"""Generation 2: the USB serial adapter pulled out between two cycles and
plugged in again two cycles later. While it is gone the slots go without
the plant's records, the discovery sees no collisions and its sweeps keep
their 20 slots; the port is opened again on the same descriptor at the
start of the first cycle after it is back, and that cycle has every value."""
import re
import unittest

from harness import Sandbox, epoch, native_plant, segments, start_plant, white_list_text
from slotfiles import syslog

START = "2024-03-05 10:09:58"
CYCLE_END = "======= main loop end ======="
POLL_START = "==== Run main GetAllData start ===="
SWEEP_START = "==== AllRegister part start ===="
LOST = "#### Port /dev/ttyUSB0 lost ####"
BACK = "#### Port /dev/ttyUSB0 back ####"
A, B = "0000000112345678", "0000000312340001"
LOG_DIR = "/tmp/test/XML/LOG/20240305/"


def power_ok(cycle):
    return [l for l in cycle if re.match(r"^#### GetMiPowerInfo\(\d\) OK", l)]


class AdapterRemoved(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        native_plant(self.box)
        t0 = epoch(START)
        self.box.write("/usr/home/White-List.txt", white_list_text([(A, 1, t0), (B, 3, t0)]))
        self.sim = start_plant(self, self.box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 2, "unplug_file": "adapter-out",
            "devices": [{"serial": A}, {"serial": B}]}}})

    def test_slots_missed_only_while_the_adapter_is_out(self):
        self.box.start(START, speed=10)
        self.box.wait_for(CYCLE_END, timeout=120, count=2)
        self.sim.flag("adapter-out")
        self.box.wait_for(CYCLE_END, timeout=240, count=4)
        self.sim.flag("adapter-out", False)
        self.box.wait_for(CYCLE_END, timeout=240, count=6)
        self.box.stop()
        lines = self.box.lines

        # No collision storm, and no sweep got longer than its 20 slots.
        self.assertNotIn("#### Conflict! ####", lines)
        self.assertFalse([l for l in lines if re.match(r"^=+ MOD=(2\d|[3-9]\d) =+$", l)])
        # Lost once, back once, in the console and in the system log.
        self.assertEqual(lines.count(LOST), 1)
        self.assertEqual(lines.count(BACK), 1)
        log = [l[10:] for l in syslog(self.box, "/tmp/test", 10)]   # after "HH:MM:SS, "
        self.assertEqual(log.count("DataLogger GetData() : port /dev/ttyUSB0 lost"), 1)
        self.assertEqual(log.count("DataLogger GetData() : port /dev/ttyUSB0 back"), 1)

        cycles = segments(lines, POLL_START)
        lost = next(k for k, c in enumerate(cycles) if LOST in c)
        back = next(k for k, c in enumerate(cycles) if BACK in c)
        self.assertEqual((lost, back), (2, 4))
        # The passes after a cycle (from the second on) sweep 20 slots, but
        # none while the adapter is out.
        for k, sweep in enumerate(segments(lines, SWEEP_START), 1):
            sweep = sweep[:sweep.index("===== AllRegister part end =====")]
            with self.subTest(sweep_after_cycle=k):
                self.assertEqual(sweep.count("Morveklogger:MyOffLineQuery"),
                                 0 if lost <= k < back else 21)
        slot = [re.search(r"/(\d{4})$", next(l for l in c if l.startswith("env path = "))).group(1)
                for c in cycles]
        for k, cycle in enumerate(cycles):
            with self.subTest(cycle=k, slot=slot[k]):
                path = LOG_DIR + slot[k]
                text = self.box.read(path) if self.box.exists(path) else ""
                if lost <= k < back:
                    # Not polled at all: no reads, no records, no failures counted.
                    self.assertEqual(power_ok(cycle), [])
                    self.assertFalse([l for l in cycle if l.startswith("#### i = ")])
                    self.assertNotIn("<record", text)
                elif k > 0:   # the first cycle reads the identification blocks first
                    self.assertEqual(len(power_ok(cycle)), 2)
                    self.assertEqual(text.count("<Inv_Temp>"), 3, text)   # A, and B's two channels
        self.assertIn("Debug : index 0, m_Err = 0, m_loopflag = 0", cycles[back])
        self.assertIn("Debug : index 1, m_Err = 0, m_loopflag = 0", cycles[back])

        # The port table kept one descriptor all along.
        self.assertEqual(len(set(l for l in lines if l.startswith("Port 0 fd = "))), 1)


if __name__ == "__main__":
    unittest.main()
