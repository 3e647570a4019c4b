"""Generation 3: the coordinator's list of 25 serials is downloaded in three
pages and becomes the device table, the generation-3 file restores what it
knew, a busy coordinator makes the first visit wait, and every device is
read through the coordinator by its serial, with the 0x36 second attempt
when the first goes unanswered."""
import unittest

from harness import (Sandbox, epoch, native_plant, requests, segments, start_plant,
                     white_list_entries, white_list_text)

START = "2024-03-05 10:09:58"
CYCLE_END = "======= main loop end ======="
POLL_START = "==== Run main GetAllData start ===="
# Every fifth a two-channel model (code 0003 in the serial, device code 2).
SERIALS = ["0000%04X%08X" % (3 if k % 5 == 4 else 1, 0x21000000 + 0x1357 * k) for k in range(25)]
KNOWN = 5           # in the generation-3 file with a recent time
UNLISTED = "00000001FFFFFFFF"


def tail(serial):
    return bytes.fromhex(serial)[3:]


class Generation3(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        native_plant(self.box)
        self.box.write("/usr/home/White-List_V3.txt", white_list_text(
            [(SERIALS[KNOWN], 1, epoch(START) - 100), (UNLISTED, 1, epoch(START) - 100)], maxid=3))
        devices = [{"serial": s} for s in SERIALS]
        devices[0]["faults"] = [{"kind": "silent", "function": 0x33, "to": 1}]
        self.sim = start_plant(self, self.box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 3, "devices": devices,
            "coordinator": {"white_list": SERIALS, "busy": [{"to": 1}]}}}})

    def test_pages_table_busy_wait_and_reads(self):
        self.box.start(START, speed=10)
        self.box.wait_for(CYCLE_END, timeout=240, count=2)
        self.box.stop()
        lines = self.box.lines

        self.assertIn("m_plcver = 3", lines)
        pages = [(f[8] << 8 | f[9], f[10] << 8 | f[11]) for f in requests(self.sim, 0x31)]
        self.assertEqual(pages, [(0, 10), (10, 10), (20, 5)])
        self.assertIn("#### GetWhiteListSN OK ####", lines)
        # The table follows the coordinator's list; the file gave one code.
        table = [l for l in lines if l.startswith("i = ")]
        self.assertEqual(table, ["i = %d, addr = %d, dev = %d, sn = %s" % (k, k + 1, k == KNOWN, s)
                                 for k, s in enumerate(SERIALS)])

        # The first status answer says busy: one 60-second wait, then idle.
        busy = [f["busy"] for f in self.sim.frames(dir="tx") if "busy" in f]
        self.assertEqual(busy, [True] + [False] * (len(busy) - 1))
        self.assertEqual(len(busy), 2 * 25 + 1)
        self.assertEqual(lines.count("#### Busy! ####"), 1)
        self.assertEqual(lines.count("sleep 60 sec."), 1)

        # Cycle 1: a device whose time is 0 is re-registered before its
        # identification read; the one with a time from the file is not.
        rereg = [f[3:8] for f in requests(self.sim, 0x4B)]
        self.assertEqual(rereg, [tail(s) for k, s in enumerate(SERIALS) if k != KNOWN])
        reads = [(f[1], f[3:8], f[8] << 8 | f[9], f[10] << 8 | f[11])
                 for f in requests(self.sim) if f[1] in (0x33, 0x36)]
        ident = [(0x33, tail(s), 0x0001, 10) for s in SERIALS]
        ident.insert(1, (0x36, tail(SERIALS[0]), 0x0001, 10))    # the second attempt
        power = [(0x33, tail(s), 0x0200, 0x21) for s in SERIALS]
        self.assertEqual(reads, ident + power)
        answers = [f for f in self.sim.frames(dir="tx") if f["hex"].startswith("01 33")]
        self.assertEqual(len(answers), 50)
        cycles = segments(lines, POLL_START)
        # An identification read that succeeded leaves 10 in m_loopflag.
        self.assertEqual([l for l in cycles[0] if l.startswith("Debug : index")],
                         ["Debug : index %d, m_Err = 0, m_loopflag = 10" % k for k in range(25)])
        self.assertEqual([l for l in cycles[1] if l.startswith("#### GetMiPowerInfoV3(")],
                         ["#### GetMiPowerInfoV3(%d) OK : Address = %d, SN = %s ####" % (k, k + 1, s)
                          for k, s in enumerate(SERIALS)])
        # One more count query in the re-registration pass; same count, no download.
        self.assertEqual(len(requests(self.sim, 0x30)), 2)

        text = self.box.read("/usr/home/White-List_V3.txt")
        entries = white_list_entries(text)
        self.assertEqual([(sn, code) for sn, code, _ in entries],
                         [(s, 2 if k % 5 == 4 else 1) for k, s in enumerate(SERIALS)])
        self.assertTrue(all(t >= epoch(START) for _, _, t in entries), entries)
        self.assertEqual(text, white_list_text(entries, maxid=3))


if __name__ == "__main__":
    unittest.main()
