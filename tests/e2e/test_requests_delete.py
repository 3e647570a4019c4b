"""A deletion and an addition in one "/tmp/WL_Changed" (generation 2, ten
devices): the deleted record keeps its place, the new serial takes it and
its bus address, and the table keeps its ten records."""
import unittest

from harness import (Sandbox, epoch, native_plant, requests, segments, start_plant,
                     white_list_entries)
from requestfiles import (CYCLE_END, POLL_START, REJOIN_NETWORK, WL_CHANGED, allocation, change,
                          drop, read, removal, write_list)

START = "2024-03-05 10:09:58"
LISTED = ["00000001420000%02X" % k for k in range(10)]
NEW = "0000000199990001"
GONE = LISTED[3]                  # record 3, address 4
DONE = "##### RunWhiteListChanged end #####"


class DeleteThenAdd(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        native_plant(self.box)
        devices = [{"serial": s, "address": k + 1} for k, s in enumerate(LISTED)]
        # The deleted device is taken off the plant; the new one put up.
        devices[3]["leave_file"] = "new"
        devices.append({"serial": NEW, "appear_file": "new"})
        write_list(self.box, LISTED, [1] * 10, epoch(START))
        self.sim = start_plant(self, self.box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 2, "devices": devices}}})

    def test_the_new_serial_takes_the_freed_record(self):
        box = self.box
        box.start(START, speed=10)
        box.wait_for(CYCLE_END, timeout=180)
        self.sim.flag("new")
        drop(box, WL_CHANGED, "DEL %s\nADD %s\n" % (GONE, NEW))
        box.wait_for(DONE, timeout=240)
        box.wait_for(CYCLE_END, timeout=180, count=3)
        box.stop()

        self.assertIn("Clean index 3 data", box.lines)
        sent = requests(self.sim)
        # Delete: three rejoin-network commands (each tried twice, unanswered
        # in generation 2), the delete; then the add and record 3's address
        # given to the new serial.
        k = sent.index(REJOIN_NETWORK)
        self.assertEqual(sent[k:k + 9], [REJOIN_NETWORK] * 6 + [change(0x43, GONE)] * 3)
        k = sent.index(change(0x42, NEW))
        self.assertEqual(sent[k:k + 6], [change(0x42, NEW)] * 3 +
                         [removal(4), allocation(NEW, 4), read(4, 0x0008, 1)])
        self.assertIn("#### MyAssignAddress(4) OK! ####", box.lines)

        # Ten records, the new serial in the fourth; polled at address 4.
        entries = white_list_entries(box.read("/usr/home/White-List.txt"))
        self.assertEqual([s for s, _, _ in entries], LISTED[:3] + [NEW] + LISTED[4:])
        for cycle in segments(box.lines, POLL_START)[1:]:
            self.assertEqual(len([l for l in cycle if l.startswith("Debug : index")]), 10)
        self.assertEqual(sum(1 for f in sent[k:] if f == read(4, 0x0200, 33)), 2)
        log = box.read("/tmp/test/SYSLOG/20240305/10")
        self.assertIn("DataLogger RunWhiteListChanged() : run DeleteWhiteList()", log)
        self.assertIn("DataLogger RunWhiteListChanged() : run AddWhiteList()", log)


if __name__ == "__main__":
    unittest.main()
