"""The tools the daemon runs hold none of its descriptors. The time-zone
look-up is retried after a cycle while the adapter is pulled out: curl (and
later ntpd) see only their standard streams, not the serial line, not a log
or staging file, so the adapter is let go and its port comes back once it is
plugged in again."""
import os
import re
import stat
import unittest

from harness import STANDINS, Sandbox, epoch, native_plant, start_plant, time_services, white_list_text

START = "2024-03-05 10:09:58"
CYCLE_END = "======= main loop end ======="
INIT_END = "##### Z655 Init End #####"
NTP_END = "############ Get NTP END #############"
LOST = "#### Port /dev/ttyUSB0 lost ####"
BACK = "#### Port /dev/ttyUSB0 back ####"
TABLE = "return {\n\t{ 'America/New York', 'EST5EDT,M3.2.0,M11.1.0' },\n}\n"
GEO = '{"status":"success","timezone":"America/New_York"}'
A = "0000000112345678"

# Put before the real tool on PATH: writes what each of its descriptors
# names into $DLZ655_ROOT/fds.log ("TOOL FD TARGET" lines), waits while
# $DLZ655_ROOT/hold-TOOL exists (saying so with running-TOOL), then runs
# the next TOOL on PATH with the same arguments.
RECORDER = r'''#!/usr/bin/env python3
import os, sys, time
root = os.environ["DLZ655_ROOT"]
tool = os.path.basename(sys.argv[0])
here = os.path.dirname(os.path.abspath(sys.argv[0]))
held = []
for fd in sorted(int(n) for n in os.listdir("/proc/self/fd")):
    try:
        held.append("%s %d %s\n" % (tool, fd, os.readlink("/proc/self/fd/%d" % fd)))
    except OSError:
        pass    # the listing's own descriptor, closed again
with open(os.path.join(root, "fds.log"), "a") as log:
    log.write("".join(held))
hold = os.path.join(root, "hold-" + tool)
if os.path.exists(hold):
    open(os.path.join(root, "running-" + tool), "w").close()
    for _ in range(4000):
        if not os.path.exists(hold):
            break
        time.sleep(0.01)
for folder in os.environ["PATH"].split(os.pathsep):
    path = os.path.join(folder, tool)
    if os.path.abspath(folder) != here and os.access(path, os.X_OK):
        os.execv(path, [path] + sys.argv[1:])
sys.exit(127)
'''


class ToolsHoldNoPort(unittest.TestCase):
    def setUp(self):
        self.box = box = Sandbox()
        self.addCleanup(box.close)
        native_plant(box)
        box.write("/usr/home/White-List.txt", white_list_text([(A, 1, epoch(START))]))
        self.web = time_services(self, box, {"/json": GEO, "/tzdata.lua": TABLE},
                                 ntp_servers=("ntp1.test",))
        self.sim = start_plant(self, box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 2, "unplug_file": "adapter-out",
            "devices": [{"serial": A}]}}})
        self.bin = box.path("/recorders")
        os.makedirs(self.bin)
        for tool in ("curl", "ntpd"):
            path = os.path.join(self.bin, tool)
            with open(path, "w") as f:
                f.write(RECORDER)
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)

    def wait_file(self, logical, present=True):
        import time
        for _ in range(3000):
            if self.box.exists(logical) == present:
                return
            time.sleep(0.01)
        self.fail("%s still %s" % (logical, "missing" if present else "there"))

    def test_a_look_up_while_the_adapter_is_out(self):
        box, sim = self.box, self.sim
        self.web.down = True    # the look-up at Init fails: it is retried after the first cycle
        path = os.pathsep.join((self.bin, STANDINS, os.environ.get("PATH", "/usr/bin:/bin")))
        box.start(START, speed=10, extra_env={"PATH": path})
        box.wait_for("^" + INIT_END + "$", timeout=120)
        line = os.readlink(box.path("/dev/ttyUSB0"))    # the serial line the daemon holds
        box.write("/hold-curl", "")
        # The retry after the first cycle: while its curl runs, the adapter
        # is pulled out; then the service answers and the adapter is back.
        self.wait_file("/running-curl")
        sim.flag("adapter-out")
        self.wait_file("/dev/ttyUSB0", present=False)
        self.web.down = False
        os.unlink(box.path("/hold-curl"))
        box.wait_for("^" + NTP_END + "$", timeout=120)
        box.wait_for("^" + LOST + "$", timeout=120)
        sim.flag("adapter-out", False)
        box.wait_for("^" + BACK + "$", timeout=120)
        done = len(box.matching("^" + CYCLE_END + "$"))
        box.wait_for("^" + CYCLE_END + "$", timeout=120, count=done + 1)
        box.stop()
        lines = box.lines

        # Every run of every tool had its standard streams and nothing else.
        runs = {}
        for entry in box.read("/fds.log").splitlines():
            tool, fd, target = entry.split(" ", 2)
            runs.setdefault(tool, []).append((int(fd), target))
        self.assertGreaterEqual(len([fd for fd, _ in runs.get("curl", []) if fd == 0]), 3)
        self.assertGreaterEqual(len([fd for fd, _ in runs.get("ntpd", []) if fd == 0]), 1)
        for tool, held in runs.items():
            with self.subTest(tool=tool):
                self.assertEqual([t for _, t in held if t.startswith(line)], [])   # " (deleted)" too
                # (libfaketime's own clock, which the scenario adds, aside)
                self.assertEqual([(fd, t) for fd, t in held if fd > 2 and
                                  not t.startswith("/dev/shm/faketime_shm_")], [])

        # The port came back, and the cycle it came back in read the device.
        self.assertEqual(lines.count(LOST), 1)
        self.assertEqual(lines.count(BACK), 1)
        self.assertLess(lines.index(NTP_END), lines.index(LOST))
        after = lines[lines.index(BACK):]
        after = after[:after.index(CYCLE_END)]
        self.assertTrue([l for l in after if re.match(r"^#### GetMiPowerInfo\(\d\) OK", l)],
                        "\n".join(after[-40:]))


if __name__ == "__main__":
    unittest.main()
