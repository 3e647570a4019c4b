""""Rejoin" and "ClearAll" in one "/tmp/WL_Changed" (generation 2, the clock
fast enough for the 15-minute pause): the frames in order, the daemon
ending itself with its own non-zero status after its last line, the lines
after "ClearAll" unread, the white-list file left as it was, and a restart
that registers the devices from that file again."""
import unittest

from harness import Sandbox, epoch, native_plant, requests, start_plant
from requestfiles import (CLEAR, CYCLE_END, REJOIN, REJOIN_NETWORK, STATUS, WL_CHANGED, allocation,
                          drop, write_list)

START = "2024-03-05 10:09:58"
A, B = "0000000141000001", "0000000141000002"
CLEAR_ALL_EXIT = 3
LAST_LOG = "DataLogger RunWhiteListChanged() : RunClearAll() end, stop program"


# Fast enough that the quarter hour (and in one case the hour of busy
# answers) costs seconds; the budgets grow with the speed, so each stays
# 100 ms of real time.
SPEED, DELAY_US = 100, 10000000


class ClearAll(unittest.TestCase):
    def plant(self, generation, delay_us=DELAY_US, coordinator=None):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        native_plant(self.box, delay_us=delay_us)
        devices = [{"serial": A}, {"serial": B}]
        if generation == 2:
            devices[0]["address"], devices[1]["address"] = 1, 2
            write_list(self.box, [A, B], [1, 1], epoch(START))
        port = {"protocol": "coordinator", "generation": generation, "devices": devices}
        if coordinator:
            port["coordinator"] = coordinator
        self.sim = start_plant(self, self.box, {"ports": {"1": port}})

    def test_rejoin_clear_all_and_restart(self):
        self.plant(2)
        box = self.box
        box.start(START, speed=SPEED)
        box.wait_for(CYCLE_END, timeout=180)
        white_list = box.read("/usr/home/White-List.txt")
        before = len(requests(self.sim))
        drop(box, WL_CHANGED, "Rejoin\nClearAll\nADD 0000000199990001\n")
        self.assertEqual(box.wait_exit(timeout=300), CLEAR_ALL_EXIT)

        lines = box.lines
        self.assertEqual(lines[-1], "RunClearAll end, restart this program.")
        steps = ["run Rejoin", "#### RunRejoin start ####", "run ClearAll",
                 "#### RunClearAll start ####", "#### ClearWhiteList start ####",
                 "#### RunRejoin start ####", "sleep 15 min.",
                 "check PLC status", "suppose busy, sleep 60 sec.", "##### RunClearAll end #####"]
        self.assertEqual([l for l in lines if l in steps], steps)
        self.assertEqual(lines.count("sleep 5 sec."), 4)
        self.assertNotIn("type = ADD", lines)
        # Each command is tried twice: a generation-2 coordinator answers none.
        self.assertEqual(requests(self.sim)[before:],
                         [REJOIN] * 2 + [REJOIN_NETWORK] * 6 + [CLEAR] * 2 + [REJOIN] * 2 +
                         [STATUS] * 2)
        syslog = box.read("/tmp/test/SYSLOG/20240305/10").rstrip("\n").split("\n")
        self.assertTrue(syslog[-1].endswith(LAST_LOG), syslog[-1])
        self.assertFalse(box.exists(WL_CHANGED))
        self.assertFalse(box.exists("/tmp/.dlz655-WL_Changed"))
        self.assertEqual(box.read("/usr/home/White-List.txt"), white_list)

        # Started again (as the service manager does), it registers the
        # devices of the file.
        box.new_run()
        before = len(requests(self.sim))
        box.start("2024-03-05 11:00:58", speed=10)
        box.wait_for("##### WhiteListRegister end #####", timeout=120)
        box.stop()
        self.assertIn("m_snCount = 2, OK = 2", box.lines)
        sent = requests(self.sim)[before:]
        self.assertLess(sent.index(allocation(A, 1)), sent.index(allocation(B, 2)))

    def test_generation_3(self):
        # The coordinator acknowledges every command, reports idle, and its
        # list is empty afterwards; the daemon's file stays as it was.
        self.plant(3)
        box = self.box
        box.start(START, speed=SPEED)
        box.wait_for(CYCLE_END, timeout=180)
        white_list = box.read("/usr/home/White-List_V3.txt")
        before = len(requests(self.sim))
        drop(box, WL_CHANGED, "Rejoin\nClearAll\n")
        self.assertEqual(box.wait_exit(timeout=300), CLEAR_ALL_EXIT)
        self.assertEqual(requests(self.sim)[before:],
                         [REJOIN] + [REJOIN_NETWORK] * 3 + [CLEAR, REJOIN, STATUS])
        self.assertIn("idle, sleep 1 sec.", box.lines)
        self.assertEqual(box.lines[-1], "RunClearAll end, restart this program.")
        self.assertEqual(box.read("/usr/home/White-List_V3.txt"), white_list)
        box.new_run()
        box.start("2024-03-05 11:00:58", speed=10)
        box.wait_for("#### GetWhiteListCount OK ####", timeout=120)
        box.wait_for("tmp_count    = 0", timeout=30)
        box.stop()

    def test_a_coordinator_busy_for_ever_is_left_after_an_hour(self):
        self.plant(3, delay_us=2 * DELAY_US, coordinator={"busy": [{"while_file": "busy"}]})
        box = self.box
        box.start(START, speed=2 * SPEED)
        box.wait_for(CYCLE_END, timeout=180)
        self.sim.flag("busy")
        before = len(requests(self.sim))
        drop(box, WL_CHANGED, "ClearAll\n")
        self.assertEqual(box.wait_exit(timeout=300), CLEAR_ALL_EXIT)
        self.assertEqual(requests(self.sim)[before:].count(STATUS), 60)
        self.assertEqual(box.lines.count("busy, sleep 60 sec."), 59)
        self.assertIn("busy 60 times, sleep 60 sec. and go on", box.lines)
        self.assertEqual(box.lines[-1], "RunClearAll end, restart this program.")


if __name__ == "__main__":
    unittest.main()
