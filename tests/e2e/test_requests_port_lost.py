"""Request files and a lost port (generation 3): an adapter pulled out and
put back between two cycles has its port brought back before the requests
go out, so none is sent into the dead line; request files that appear
while the adapter is out wait where they are, unclaimed, with one line a
cycle, and are carried out in the first cycle that has the port."""
import time
import unittest

from harness import Sandbox, native_plant, requests, start_plant
from requestfiles import CYCLE_END, TODO, WL_CHANGED, change, drop
from slotfiles import syslog

START = "2024-03-05 10:09:58"
A, B = "0000000141000001", "0000000199990001"   # B: a new one to add
WAIT = "#### port lost, request files wait ####"
WAIT_LOG = "DataLogger GetData() : port lost, request files wait"
BACK = "#### Port /dev/ttyUSB0 back ####"
TODO_TEXT = A + " 160 7 0001000200030004000500060007\n"


class RequestsOnALostPort(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        native_plant(self.box)
        self.sim = start_plant(self, self.box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 3, "unplug_file": "adapter-out",
            "devices": [{"serial": A}, {"serial": B}], "coordinator": {"white_list": [A]}}}})

    def adapter(self, out):
        """Pulls the adapter out (or puts it back) and waits until the
        simulator has done it."""
        event = "unplug" if out else "plug"
        seen = len(self.sim.frames(dir=event))
        self.sim.flag("adapter-out", out)
        deadline = time.monotonic() + 10
        while len(self.sim.frames(dir=event)) == seen:
            self.assertLess(time.monotonic(), deadline, "no " + event)
            time.sleep(0.05)

    def drop_requests(self):
        drop(self.box, TODO, TODO_TEXT)
        drop(self.box, WL_CHANGED, "ADD %s\n" % B)

    def test_pulled_out_and_put_back_between_two_cycles(self):
        box = self.box
        box.start(START, speed=10)
        box.wait_for(CYCLE_END, timeout=120)
        self.adapter(True)
        self.adapter(False)
        self.drop_requests()
        box.wait_for(CYCLE_END, timeout=120, count=2)
        box.stop()
        lines = box.lines
        self.assertEqual(requests(self.sim, 0x42), [change(0x42, B)])
        # Back first, then the requests on the line that is there.
        self.assertLess(lines.index(BACK), lines.index("#### RunWhiteListChanged start ####"))
        self.assertNotIn(WAIT, lines)
        self.assertFalse(box.exists(TODO))
        self.assertFalse(box.exists(WL_CHANGED))

    def test_written_while_the_adapter_is_out(self):
        box = self.box
        box.start(START, speed=10)
        box.wait_for(CYCLE_END, timeout=120)
        self.adapter(True)
        self.drop_requests()
        box.wait_for(CYCLE_END, timeout=120, count=3)
        # Two cycles without the port: the files untouched, unclaimed, one line each.
        self.assertTrue(box.exists(TODO) and box.exists(WL_CHANGED))
        self.assertEqual(box.read(TODO), TODO_TEXT)
        self.assertEqual(box.read(WL_CHANGED), "ADD %s\n" % B)
        for claimed in ("/tmp/.dlz655-TODOList", "/tmp/.dlz655-WL_Changed"):
            self.assertFalse(box.exists(claimed))
        self.assertEqual(requests(self.sim, 0x42), [])
        self.assertEqual(box.lines.count(WAIT), 2)
        self.adapter(False)
        box.wait_for(CYCLE_END, timeout=120, count=4)
        box.stop()
        lines = box.lines
        self.assertEqual(lines.count(WAIT), 2)
        self.assertLess(lines.index(BACK), lines.index("#### RunWhiteListChanged start ####"))
        self.assertEqual(requests(self.sim, 0x42), [change(0x42, B)])
        self.assertFalse(box.exists(TODO))
        self.assertFalse(box.exists(WL_CHANGED))
        log = [l[10:] for l in syslog(box, "/tmp/test", 10)]
        self.assertEqual(log.count(WAIT_LOG), 2)


if __name__ == "__main__":
    unittest.main()
