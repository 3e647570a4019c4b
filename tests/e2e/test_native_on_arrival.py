"""collect_on_arrival on: a generation-2 plant whose answers come late in
their collector step (a 90 ms delay, so the fixed steps see none of them at
the first look) is read exactly as with the option off: the same slot
files byte for byte, the same reads, and the option said once."""
import os
import unittest

from harness import Sandbox, epoch, native_plant, start_plant, white_list_text

START = "2024-03-05 10:09:50"
CYCLE_END = "======= main loop end ======="
SERIALS = ["00000003%08X" % (0x31000000 + k) for k in range(4)]
# The first cycle starts at once (10:09), the second at 10:10.
SLOTS = ["/tmp/test/XML/%s/20240305/%s" % (kind, hhmm) for kind in ("LOG", "ERRLOG", "ENV")
         for hhmm in ("1009", "1010")]


class OnArrival(unittest.TestCase):
    def run_plant(self, mode):
        box = Sandbox()
        self.addCleanup(box.close)
        native_plant(box)
        if mode is not None:
            text = box.read("/etc/config/dlsetting").replace(
                "config sms\n", "config sms\n\toption collect_on_arrival '%s'\n" % mode, 1)
            box.write("/etc/config/dlsetting", text)
        box.write("/usr/home/White-List.txt",
                  white_list_text([(sn, 3, epoch(START)) for sn in SERIALS]))
        late = [{"kind": "delay", "ms": 90}]
        sim = start_plant(self, box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 2,
            "devices": [{"serial": sn, "address": k + 1, "faults": late}
                        for k, sn in enumerate(SERIALS)]}}})
        box.start(START, speed=10)
        box.wait_for(CYCLE_END, timeout=240, count=2)
        box.stop()
        sim.stop()
        reads = [l for l in box.lines if l.startswith("#### GetMiPowerInfo(")]
        return box, reads

    def test_same_records_as_at_the_steps(self):
        off_box, off_reads = self.run_plant(None)
        on_box, on_reads = self.run_plant("1")
        self.assertEqual(off_reads, on_reads)
        self.assertEqual(len(on_reads), 2 * len(SERIALS))
        self.assertTrue(all(" OK : " in l for l in on_reads), on_reads)
        for slot in SLOTS:
            with self.subTest(slot):
                self.assertEqual(os.path.exists(off_box.path(slot)), os.path.exists(on_box.path(slot)))
                if os.path.exists(off_box.path(slot)):
                    self.assertEqual(on_box.read(slot, "rb"), off_box.read(slot, "rb"))
        log = on_box.read(SLOTS[1])
        self.assertTrue(all(sn[1:] in log for sn in SERIALS), log)  # sn="A000..."
        self.assertEqual(on_box.lines.count("Collect on arrival = 1"), 1)
        self.assertNotIn("Collect on arrival = 1", off_box.lines)


if __name__ == "__main__":
    unittest.main()
