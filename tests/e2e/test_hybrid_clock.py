"""The clocks of hybrid inverters, across midnight at a high clock speed:
written on the second cycle after the start and in the 00:00 cycle, never
on the first cycle nor on other cycles; each write carries the gateway's
time and its block checksum, and the device's clock reads back as written.
A hybrid inverter that missed its registration at the start gets its clock
written right after it is registered again."""
import unittest

from harness import Sandbox
from slotfiles import (CYCLE_END, Hybrid, allocation, clock_frame, clock_of, plant, read, removal,
                       syslog_time, write_white_list)

START = "2024-03-05 23:58:01"   # a slot at once: the first cycle is 23:58
A, B = "00000C0312345678", "00000C0587654321"
WRITE_OK = "DataLogger SetHybridRTCData() : OK"


class HybridClock(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        # B is off the line while the daemon starts: its three allocations go
        # unanswered (frames 7 to 9, after two count queries, the three
        # removals of the drain and A's allocation); from then on it answers
        # at the address of its record, not yet registered again.
        self.a = Hybrid(A, address=1, clock="2024-01-01 00:00:00")
        self.b = Hybrid(B, address=2, clock="2024-01-01 00:00:00", appear_after=9)
        write_white_list(self.box, [self.a, self.b], START)
        self.sim = plant(self, self.box, [self.a, self.b], sample_time=1, delay_us=4000000,
                         usb=False)

    def test_writes_at_the_second_cycle_at_midnight_and_after_registration(self):
        box = self.box
        box.start(START, speed=20)
        box.wait_for(CYCLE_END, timeout=240, count=4)   # 23:58, 23:59, 00:00, 00:01
        box.stop()
        self.assertIn("#### MyAssignAddress(2) fail! ####", box.lines)

        log = self.sim.frames()
        sent = [bytes.fromhex(f["hex"]) for f in log if f["dir"] == "rx"]
        writes = [f for f in sent if f[1] == 0x10]
        self.assertEqual([f[0] for f in writes], [1, 2, 2, 1, 2])
        clocks = [clock_of(f) for f in writes]
        for f, c in zip(writes, clocks):
            self.assertEqual(f, clock_frame(f[0], c))       # layout and block checksum
        self.assertEqual([c[:5] for c in clocks],
                         [(2024, 3, 5, 23, 59)] * 3 + [(2024, 3, 6, 0, 0)] * 2)
        # The third write follows B's registration after the second cycle.
        third = sent.index(writes[2])
        self.assertEqual(sent[third - 2:third], [removal(2), allocation(B, 2)])
        self.assertEqual(box.lines.count("#### ReRegiser(2) OK! ####"), 1)

        # Each write carries the gateway's time when it was made: the time
        # its OK line in the system log is stamped with.
        stamps = []
        for day, hour in (("20240305", "23"), ("20240306", "00")):
            path = "/tmp/test/SYSLOG/%s/%s" % (day, hour)
            stamps += [syslog_time(l) for l in box.read(path).split("\n") if l.endswith(WRITE_OK)]
        self.assertEqual(stamps, [c[3:] for c in clocks])

        # The device clock: what the visit's clock read gets right after a
        # write is the time written; before the first write, its own.
        answers = {}
        for k, f in enumerate(log):
            if f["dir"] == "rx" and bytes.fromhex(f["hex"])[1:6] == read(0, 0x0040, 6)[1:6]:
                addr = bytes.fromhex(f["hex"])[0]
                tx = next(g for g in log[k + 1:] if g["dir"] == "tx")
                answers.setdefault(addr, []).append(clock_of(bytes.fromhex(tx["hex"])))
        self.assertEqual(answers[1], [(2024, 1, 1, 0, 0, 0), clocks[0], clocks[3], clocks[3]])
        self.assertEqual(answers[2], [(2024, 1, 1, 0, 0, 0), clocks[1], clocks[4], clocks[4]])


if __name__ == "__main__":
    unittest.main()
