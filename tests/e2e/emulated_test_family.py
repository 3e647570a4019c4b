"""A foreign build of the daemon (under qemu-user, on the real clock) runs one
test-family cycle on the package's default settings files with a sample
time of 1, so the first tick is due at once (the last cycle minute starts at
60): staging files framed, slot files copied, the MIList published; an
unknown option changes nothing."""
import os
import re
import time
import unittest

import harness
import test_test_family as family
from harness import Sandbox

CYCLE_END = r"^======= main loop end =======$"
DEFAULTS = os.path.join(harness.SOURCE_DIR, "packaging", "openwrt", "files")
RECORDS = [(5, 3, 1, 1, "Test"), (6, 17, 2, 1, "Test"), (7, 18, 2, 1, "Test"),
           (400, 250, 3, 2, "Test"), (401, 251, 3, 3, "Test"), (1018, 999, 4, 4, "Test")]


class EmulatedTestFamily(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        with open(os.path.join(DEFAULTS, "dlsetting.config")) as f:
            config = f.read()
        config, n = re.subn(r"option sample_time '\d+'", "option sample_time '1'", config)
        self.assertEqual(n, 1)
        config += "\toption no_such_option '7'\n"   # unknown options are ignored
        self.box.write("/etc/config/dlsetting", config)
        with open(os.path.join(DEFAULTS, "Z655.ini")) as f:
            self.box.write("/usr/home/Z655.ini", f.read())
        self.box.model_list(RECORDS)
        # The cycle's day is the emulator's today, or tomorrow past midnight.
        now = time.time()
        self.days = {time.strftime("%Y%m%d", time.gmtime(now + d)) for d in (0, 86400)}
        for kind in ("LOG", "ERRLOG", "ENV"):
            for day in self.days:
                self.box.makedirs("/tmp/test/XML/%s/%s" % (kind, day))

    def test_first_cycle_on_the_default_settings(self):
        self.assertEqual(self.box.run_once(["-V"]).stdout, b"2.5.6\n")
        self.box.start(None)
        self.box.wait_for(CYCLE_END, timeout=120)
        milists = [f for f in os.listdir(self.box.path("/tmp")) if f.startswith("MIList_")]
        self.assertEqual(len(milists), 1, milists)
        day, hhmm = re.match(r"^MIList_(\d{8})_(\d{4})00$", milists[0]).groups()
        self.assertIn(day, self.days)

        ids = [r[1] for r in RECORDS]
        for path, opening, element, folder, threshold in family.ELEMENTS:
            with self.subTest(path=path):
                want = family.expected(opening, element, ids)
                self.assertGreater(len(want), threshold)
                self.assertEqual(self.box.read(path), want)
                target = ("/tmp/test/XML/%s/%s/%s" % (folder.split("/")[4], day, hhmm)
                          if folder else "/tmp/" + milists[0])
                self.assertEqual(self.box.read(target), want)

        self.assertIn("Sample time (Min.) = 1", self.box.lines)
        self.assertIn("Upload time (Min.) = 5", self.box.lines)

if __name__ == "__main__":
    unittest.main()
