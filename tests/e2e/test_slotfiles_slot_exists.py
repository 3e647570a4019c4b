"""A slot file that is already there when the second cycle starts: no
device is polled and nothing is saved, the file stays as it was, but the
MIList, the white-list file and the device list are written all the same."""
import os
import unittest

from harness import Sandbox, requests, segments, white_list_entries
from slotfiles import (CYCLE_END, DUAL, SINGLE, Mi, cycle_texts, device_list, milist, milists,
                       plant, slot_file, slot_path, write_white_list)

START = "2024-03-05 10:14:57"
POLL_START = "==== Run main GetAllData start ===="
EARLIER = "<records>left by an earlier run</records>"


def power_reads(sim):
    return [f for f in requests(sim, 0x03) if f[2:4] == b"\x02\x00"]


class SlotExists(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        # With error words, so that an ERRLOG slot would be saved if polled.
        self.devices = [Mi(SINGLE), Mi(DUAL, power={"Error_Code1": 0x6000})]
        write_white_list(self.box, self.devices, START)
        self.sim = plant(self, self.box, self.devices)

    def test_nothing_polled_nor_saved_lists_still_written(self):
        box = self.box
        box.start(START, speed=10)
        box.wait_for(CYCLE_END, timeout=120, count=1)
        reads_1 = len(power_reads(self.sim))
        box.write(slot_path("/mnt", "LOG", "1020"), EARLIER)
        staged = box.read("/tmp/tmplog")
        # Gone before cycle 2, so that what is there afterwards is its work.
        for path in ("/tmp/DeviceList", "/tmp/tmpDeviceList", "/tmp/tmpMIList",
                     "/usr/home/White-List.txt"):
            os.unlink(box.path(path))
        box.wait_for(CYCLE_END, timeout=120, count=2)
        box.stop()

        log, err = cycle_texts(self.devices, "2024-03-05 10:15", 0)
        self.assertEqual(box.read(slot_path("/mnt", "LOG", "1015")), slot_file(log))
        self.assertEqual(box.read(slot_path("/mnt", "ERRLOG", "1015")), slot_file(err))
        self.assertEqual(reads_1, 2)

        poll = segments(box.lines, POLL_START)[1]
        poll = poll[:poll.index("Morvek GetData end.")]
        self.assertIn("======== /mnt/XML/LOG/20240305/1020 exist! ========", poll)
        self.assertFalse([l for l in poll if l.startswith("#### i = ")])
        self.assertEqual(len(power_reads(self.sim)), reads_1)
        # Nothing saved: the slot file, its ERRLOG twin and the staging file.
        self.assertEqual(box.read(slot_path("/mnt", "LOG", "1020")), EARLIER)
        self.assertFalse(box.exists(slot_path("/mnt", "ERRLOG", "1020")))
        self.assertEqual(box.read("/tmp/tmplog"), staged)

        # Written all the same; the cleared buffers hold no records.
        entries = [(1, SINGLE, 1, 1), (2, DUAL, 1, 2)]
        self.assertEqual(box.read("/tmp/DeviceList"), device_list(entries, "", ""))
        self.assertEqual(box.read("/tmp/tmpMIList"), milist([(1, SINGLE, 1), (2, DUAL, 2)]))
        self.assertEqual(milists(box), ["MIList_20240305_101500"])
        self.assertEqual([(sn, code) for sn, code, _ in
                          white_list_entries(box.read("/usr/home/White-List.txt"))],
                         [(SINGLE, 1), (DUAL, 2)])


if __name__ == "__main__":
    unittest.main()
