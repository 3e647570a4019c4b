"""Generation 2 from an empty white list: the slotted discovery registers
three micro-inverters, two of which collide in the first sweep, at the
addresses 1, 2 and 3; the white-list file follows, and every later cycle
reads each power block once."""
import time
import unittest

from harness import (Sandbox, epoch, native_plant, requests, segments, start_plant,
                     white_list_entries, white_list_text)

START = "2024-03-05 10:09:58"
SPEED = 10
CYCLE_END = "======= main loop end ======="
POLL_START = "==== Run main GetAllData start ===="
A, B, C = "0000000112345678", "0000000312340001", "00000001ABCDEF02"


def registers(frame):
    """(address, first register, count) of a read request."""
    return frame[0], frame[2] << 8 | frame[3], frame[4] << 8 | frame[5]


class Discovery(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        native_plant(self.box)
        self.box.write("/usr/home/White-List.txt", "")
        # A announces alone in slot 3 of the 20-slot sweep; B and C share slot 5
        # there and part in the 40-slot sweep (slots 7 and 33).
        self.sim = start_plant(self, self.box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 2, "devices": [
                {"serial": A, "slot": 3},
                {"serial": B, "slot": {"20": 5, "40": 7}},
                {"serial": C, "slot": {"20": 5, "40": 33}},
            ]}}})

    def test_three_devices_registered_and_polled(self):
        began = time.monotonic()
        self.box.start(START, speed=SPEED)
        self.box.wait_for(CYCLE_END, timeout=120, count=3)
        ran = time.monotonic() - began
        self.box.stop()
        lines = self.box.lines

        # Init: no answer to the count query, so generation 2; one collision,
        # then a 40-slot sweep and no third one.
        self.assertIn("m_plcver = 2", lines)
        syncs = [f[5] for f in requests(self.sim, 0x00) if f[2:5] == b"\x00\x05\x00"]
        self.assertEqual(syncs, [20, 40, 20, 20])   # Init, then one sweep per later cycle
        self.assertEqual(lines.count("#### Conflict! ####"), 1)
        self.assertIn("StartRegisterProcess success find 3 new invert", lines)
        table = [l for l in lines if l.startswith("i = ")]
        self.assertEqual(table, ["i = 0, addr = 1, dev = -1, sn = %s" % A,
                                 "i = 1, addr = 2, dev = -1, sn = %s" % B,
                                 "i = 2, addr = 3, dev = -1, sn = %s" % C])
        allocated = [(f["serial"], f["address"]) for f in self.sim.frames(dir="tx") if "address" in f]
        self.assertEqual(allocated, [(A, 1), (B, 2), (C, 3)])

        # Cycle 1 reads each new device's code and identification block;
        # cycles 2 and 3 each read every power block once.
        reads = [registers(f) for f in requests(self.sim, 0x03)]
        ident = [(a, 0x0008, 1) for a in (1, 2, 3)]
        self.assertEqual(reads, [ident[0], (1, 1, 10), ident[1], (2, 1, 10), ident[2], (3, 1, 10)]
                         + [(a, 0x0200, 0x21) for a in (1, 2, 3)] * 2)
        # Announcements (A, B and C overlaid, B, C), acknowledgements, reads.
        self.assertEqual(len(self.sim.frames(dir="tx")), 4 + 3 + len(reads))
        cycles = segments(lines, POLL_START)
        self.assertEqual(len(cycles), 3)
        for k, cycle in enumerate(cycles[1:], 2):
            with self.subTest(cycle=k):
                ok = [l for l in cycle if l.startswith("#### GetMiPowerInfo(")]
                self.assertEqual(ok, ["#### GetMiPowerInfo(%d) OK : Address = %d, SN = %s ####"
                                      % (i, i + 1, sn) for i, sn in enumerate((A, B, C))])

        # The file: codes read in cycle 1, times of the daemon's clock.
        text = self.box.read("/usr/home/White-List.txt")
        entries = white_list_entries(text)
        self.assertEqual([(sn, code) for sn, code, _ in entries], [(A, 1), (B, 2), (C, 1)])
        first, last = epoch(START), epoch(START) + int(ran * SPEED) + 60
        for sn, _, ok_time in entries:
            self.assertTrue(first <= ok_time <= last, (sn, ok_time))
        self.assertEqual(text, white_list_text(entries))


if __name__ == "__main__":
    unittest.main()
