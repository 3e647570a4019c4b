"""The native family initialised again (a second Morvek record on the same
port, a model-list line removed for a cycle and restored) builds the same
table as the first time: the white-list devices at their addresses, nothing
twice, no record without a serial."""
import re
import unittest

from harness import Sandbox, native_plant, requests, segments, start_plant, white_list_entries

START = "2024-03-05 10:09:58"
CYCLE_END = "======= main loop end ======="
INIT_END = "##### Z655 Init End #####"
A, B, C = "0000000112345678", "0000000312340001", "00000001ABCDEF02"
TWO_RECORDS = [(0, 1, 1, 1, "Morvek"), (1, 2, 1, 1, "Morvek")]


def init_tables(lines):
    """The device table each Init printed at its end."""
    tables, current = [], None
    for line in lines:
        if line.startswith("################ m_snCount = "):
            current = [line]
        elif current is not None:
            if line.startswith("i = "):
                current.append(line)
            else:
                tables.append(current)
                current = None
    return tables


class RepeatedInit(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        native_plant(self.box)
        self.box.model_list(TWO_RECORDS)
        self.sim = start_plant(self, self.box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 2, "devices": [
                {"serial": A, "slot": 3}, {"serial": B, "slot": 7}, {"serial": C, "slot": 11},
            ]}}})

    def test_every_init_builds_the_same_table(self):
        self.box.start(START, speed=10)
        self.box.wait_for(CYCLE_END, timeout=180, count=2)
        self.box.model_list(TWO_RECORDS[:1])          # the second record's line goes ...
        self.box.wait_for(CYCLE_END, timeout=180, count=3)
        self.box.model_list(TWO_RECORDS)              # ... and comes back
        self.box.wait_for(CYCLE_END, timeout=180, count=5)
        self.box.stop()
        lines = self.box.lines

        # Both records at start, then the restored one: three Inits.
        self.assertEqual(lines.count(INIT_END), 3)
        expected = ["################ m_snCount = 3 #################",
                    "i = 0, addr = 1, dev = -1, sn = %s" % A,
                    "i = 1, addr = 2, dev = -1, sn = %s" % B,
                    "i = 2, addr = 3, dev = -1, sn = %s" % C]
        tables = init_tables(lines)
        self.assertEqual(tables[0], expected)        # found by the discovery
        # Later ones from the white-list file, with the codes read meanwhile.
        for k, table in enumerate(tables[1:], 2):
            with self.subTest(init=k):
                self.assertEqual([re.sub(r"dev = -?\d+", "dev = ?", l) for l in table],
                                 [re.sub(r"dev = -?\d+", "dev = ?", l) for l in expected])

        # Every allocation named a real serial at its own address.
        allocations = [(f[7:15].hex().upper(), f[15]) for f in requests(self.sim, 0xFF)]
        self.assertTrue(allocations)
        self.assertEqual(set(allocations), {(A, 1), (B, 2), (C, 3)})

        # The polling reads each device once per native record, no more.
        last = segments(lines, "==== Run main GetAllData start ====")[-1]
        self.assertEqual(sorted(l for l in last if l.startswith("#### GetMiPowerInfo(")),
                         sorted(["#### GetMiPowerInfo(%d) OK : Address = %d, SN = %s ####"
                                 % (i, i + 1, sn) for i, sn in enumerate((A, B, C))] * 2))
        entries = white_list_entries(self.box.read("/usr/home/White-List.txt"))
        self.assertEqual([sn for sn, _, _ in entries], [A, B, C])


if __name__ == "__main__":
    unittest.main()
