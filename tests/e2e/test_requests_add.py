"""A white-list addition dropped into "/tmp/WL_Changed" while the daemon
runs, in both coordinator generations: the frames in order, the new
record, the white-list file and MIList afterwards, the device polled from
then on; an addition of a serial already listed sends nothing."""
import os
import unittest

from harness import (Sandbox, epoch, native_plant, requests, segments, start_plant,
                     white_list_entries)
from requestfiles import (CYCLE_END, POLL_START, WL_CHANGED, allocation, change, drop, read,
                          removal, write_list)

START = "2024-03-05 10:09:58"
A, B = "0000000141000001", "0000000141000002"
NEW = "0000000199990001"           # model 1: one channel, device code 1
DONE = "##### RunWhiteListChanged end #####"


class AddRequest(unittest.TestCase):
    def plant(self, generation):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        native_plant(self.box)
        devices = [{"serial": A}, {"serial": B}, {"serial": NEW}]
        port = {"protocol": "coordinator", "generation": generation, "devices": devices}
        if generation == 2:
            devices[0]["address"], devices[1]["address"] = 1, 2
            devices[2]["appear_file"] = "new"   # put up after the start
            write_list(self.box, [A, B], [1, 1], epoch(START))
        else:
            port["coordinator"] = {"white_list": [A, B]}
        self.sim = start_plant(self, self.box, {"ports": {"1": port}})

    def run_add(self):
        box = self.box
        box.start(START, speed=10)
        box.wait_for(CYCLE_END, timeout=180)
        self.sim.flag("new")
        drop(box, WL_CHANGED, "ADD %s\nADD %s\n" % (NEW, A))
        box.wait_for(DONE, timeout=180)
        box.wait_for(CYCLE_END, timeout=180, count=3)
        box.stop()
        self.assertFalse(box.exists(WL_CHANGED))
        self.assertIn("%s already in list!" % A, box.lines)
        sent = requests(self.sim)
        self.assertNotIn(change(0x42, A), sent)
        return sent

    def polled_indices(self, cycle):
        return [l for l in cycle if l.startswith("Debug : index")]

    def test_generation_2(self):
        self.plant(2)
        sent = self.run_add()
        box = self.box
        # Add (unanswered three times here), removal of record 2's address,
        # the assignment, the device-code read: one after the other.
        k = sent.index(change(0x42, NEW))
        self.assertEqual(sent[k:k + 6], [change(0x42, NEW)] * 3 +
                         [removal(3), allocation(NEW, 3), read(3, 0x0008, 1)])
        self.assertIn("#### MyAssignAddress(3) OK! ####", box.lines)
        entries = white_list_entries(box.read("/usr/home/White-List.txt"))
        self.assertEqual([(s, c) for s, c, _ in entries], [(A, 1), (B, 1), (NEW, 1)])
        milists = [n for n in os.listdir(box.path("/tmp")) if n.startswith("MIList_")]
        self.assertEqual(len(milists), 1)
        self.assertIn("<sn>%s</sn>" % NEW, box.read("/tmp/" + milists[0]))
        # Polled in that cycle and the next: its power block at address 3.
        self.assertEqual(sum(1 for f in sent[k:] if f == read(3, 0x0200, 33)), 2)
        cycles = segments(box.lines, POLL_START)
        self.assertEqual(len(self.polled_indices(cycles[2])), 3)

    def test_generation_3(self):
        self.plant(3)
        sent = self.run_add()
        box = self.box
        # The coordinator takes the serial at once; the generation-2
        # assignment gets no answer from it (three tries), so no code read.
        k = sent.index(change(0x42, NEW))
        self.assertEqual(sent[k:k + 5], [change(0x42, NEW), removal(3)] + [allocation(NEW, 3)] * 3)
        self.assertNotIn(read(3, 0x0008, 1), sent)
        self.assertIn("#### MyAssignAddress(3) fail! ####", box.lines)
        # Listed now, it is read through the coordinator from the same cycle on.
        tail = bytes.fromhex(NEW)[3:]
        reads = [f for f in sent[k:] if f[1] in (0x33, 0x36) and f[3:8] == tail]
        self.assertGreaterEqual(len(reads), 2)
        cycles = segments(box.lines, POLL_START)
        self.assertEqual(self.polled_indices(cycles[2]),
                         ["Debug : index %d, m_Err = 0, m_loopflag = 0" % i for i in (0, 1)] +
                         ["Debug : index 2, m_Err = 0, m_loopflag = 0"])
        entries = white_list_entries(box.read("/usr/home/White-List_V3.txt"))
        self.assertEqual([s for s, _, _ in entries], [A, B, NEW])


if __name__ == "__main__":
    unittest.main()
