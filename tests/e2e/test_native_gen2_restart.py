"""Generation 2 restarted with its white-list file: the listed serials get
the addresses of their records again, the device codes and times come from
the file, and a device whose registration failed and whose time is more
than 1200 s old is registered again before its first read."""
import unittest

from harness import (Sandbox, epoch, native_plant, requests, segments, start_plant,
                     white_list_entries, white_list_text)

START = "2024-03-05 10:09:58"
CYCLE_END = "======= main loop end ======="
POLL_START = "==== Run main GetAllData start ===="
A, B, C = "0000000112345678", "0000000312340001", "00000001ABCDEF02"


def registers(frame):
    return frame[0], frame[2] << 8 | frame[3], frame[4] << 8 | frame[5]


class Restart(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        native_plant(self.box)
        t0 = epoch(START)
        # A: known MI with an old time; B: code still to be read (-1);
        # C: an old time, and it misses its registration at start.
        self.box.write("/usr/home/White-List.txt", white_list_text(
            [(A, 1, t0 - 1300), (B, -1, t0 - 100), (C, 1, t0 - 1300)], maxid=7))
        self.sim = start_plant(self, self.box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 2, "devices": [
                # Still holding the addresses of the last run.
                {"serial": A, "address": 1},
                {"serial": B, "address": 2},
                # Deaf to its three allocations and its slot of the start sweep.
                {"serial": C, "address": 3, "slot": 4, "faults": [{"kind": "silent", "to": 4}]},
            ]}}})

    def test_same_addresses_codes_and_times_from_the_file(self):
        self.box.start(START, speed=10)
        self.box.wait_for(CYCLE_END, timeout=120, count=2)
        self.box.stop()
        lines = self.box.lines

        self.assertIn("m_snCount = 3, OK = 2", lines)
        # The drain makes every device forget its address; then the file order
        # gives the addresses, C's three tries unanswered, and the sweep finds
        # nobody new.
        removals = [f[0] for f in requests(self.sim, 0xFE)]
        allocations = [(f[7:15].hex().upper(), f[15]) for f in requests(self.sim, 0xFF)]
        self.assertEqual(allocations[:5], [(A, 1), (B, 2), (C, 3), (C, 3), (C, 3)])
        self.assertNotIn("StartRegisterProcess success find", " ".join(lines))

        # C's time from the file is stale at its first read: removal to its
        # address and one more allocation, then its reads. A's time was
        # renewed by its registration, B's code was -1 in the file.
        self.assertEqual(lines.count("Last m_ok_time more then 1200 sec."), 1)
        self.assertIn("#### ReRegiser(3) OK! ####", lines)
        self.assertEqual(removals, [0, 0, 0, 3])
        self.assertEqual(allocations[5:], [(C, 3)])
        reads = [registers(f) for f in requests(self.sim, 0x03)]
        power = [(a, 0x0200, 0x21) for a in (1, 2, 3)]
        self.assertEqual(reads, [(1, 1, 10), power[0], (2, 8, 1), (2, 1, 10), (3, 1, 10), power[2]]
                         + power)
        cycles = segments(lines, POLL_START)
        stale = [k for k, l in enumerate(cycles[0]) if l == "Last m_ok_time more then 1200 sec."]
        self.assertEqual(cycles[0][stale[0] - 1:stale[0]], ["#### GetMiIDInfo start ####"])

        text = self.box.read("/usr/home/White-List.txt")
        entries = white_list_entries(text)
        self.assertEqual([(sn, code) for sn, code, _ in entries], [(A, 1), (B, 2), (C, 1)])
        self.assertTrue(all(t >= epoch(START) for _, _, t in entries), entries)
        self.assertEqual(text, white_list_text(entries, maxid=7))


if __name__ == "__main__":
    unittest.main()
