"""Who may order the plant about: only a request file that is a plain file
of root's (or the daemon's user's), that no one else can write into, is
carried out. A link, a folder, a FIFO, someone else's file or one that
others can write stays where it is, unread, with one line each cycle
naming why (the owner, for someone else's), and nothing goes out."""
import os
import unittest

from harness import Sandbox, native_plant, requests, start_plant
from requestfiles import CYCLE_END, REJOIN, WL_CHANGED
from slotfiles import syslog

START = "2024-03-05 10:09:58"
A = "0000000141000001"
NOBODY = 65534
TEXT = "Rejoin\n"


def plain(mode, uid=0):
    def make(path):
        with open(path, "w") as f:
            f.write(TEXT)
        os.chmod(path, mode)
        os.chown(path, uid, uid)
    return make


def link(path):
    target = path + ".target"
    plain(0o644)(target)
    os.symlink(target, path)


CASES = [
    # (name, how /tmp/WL_Changed is made, why it is refused or None)
    ("root's, 0644", plain(0o644), None),
    ("a link", link, "is a link"),
    ("a folder", lambda p: os.mkdir(p, 0o755), "is a folder"),
    ("a FIFO", lambda p: os.mkfifo(p, 0o644), "is not a regular file"),
    ("someone else's", plain(0o644, NOBODY), "belongs to uid %d (" % NOBODY),
    ("world-writable", plain(0o666), "is writable by others"),
    ("group-writable", plain(0o620), "is writable by others"),
]


@unittest.skipUnless(os.geteuid() == 0, "giving a file to another user needs root")
class RequestFileOwner(unittest.TestCase):
    def run_case(self, make):
        box = Sandbox()
        self.addCleanup(box.close)
        native_plant(box)
        sim = start_plant(self, box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 3, "devices": [{"serial": A}]}}})
        path = box.path(WL_CHANGED)
        make(path)
        before = os.lstat(path)
        box.start(START, speed=10)
        box.wait_for(CYCLE_END, timeout=120, count=3)
        box.stop()
        sim.stop()
        return box, sim, path, before

    def test_only_an_order_is_carried_out(self):
        for name, make, why in CASES:
            with self.subTest(name):
                box, sim, path, before = self.run_case(make)
                lines = box.lines
                if why is None:
                    self.assertEqual(requests(sim, 0x4E), [REJOIN])
                    self.assertFalse(os.path.lexists(path))
                    continue
                self.assertEqual(requests(sim, 0x4E), [])
                self.assertNotIn("#### RunWhiteListChanged start ####", lines)
                # One line in each of the two cycles that read request files.
                said = [l for l in lines if l.startswith(
                    "#### RunWhiteListChanged : /tmp/WL_Changed " + why)]
                self.assertEqual(len(said), 2, said)
                self.assertTrue(said[0].endswith(", not carried out ####"), said[0])
                log = [l[10:] for l in syslog(box, "/tmp/test", 10)]
                self.assertEqual(len([l for l in log if l.startswith(
                    "DataLogger RunWhiteListChanged() : /tmp/WL_Changed " + why)]), 2, log)
                # Left where it was, as it was.
                after = os.lstat(path)
                self.assertEqual((after.st_ino, after.st_mode, after.st_uid),
                                 (before.st_ino, before.st_mode, before.st_uid))
                if os.path.isfile(path):
                    with open(path) as f:
                        self.assertEqual(f.read(), TEXT)
                self.assertFalse(os.path.lexists(box.path("/tmp/.dlz655-WL_Changed")))


if __name__ == "__main__":
    unittest.main()
