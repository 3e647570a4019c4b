"""The test family's cycle: staging files, framing and padding, the size
thresholds of the copies and the MIList publication rule."""
import os
import unittest

from harness import Sandbox

DAY = "20240305"
CYCLE_END = r"^======= main loop end =======$"
ELEMENTS = [  # staging file, opening, element, copy folder, threshold
    ("/tmp/tmplog", "<records>", "<test log id = %d>", "/tmp/test/XML/LOG/" + DAY, 100),
    ("/tmp/tmperrlog", "<records>", "<test errlog id = %d>", "/tmp/test/XML/ERRLOG/" + DAY, 100),
    ("/tmp/tmpenv", "<records>", "<test env id = %d>", "/tmp/test/XML/ENV/" + DAY, 50),
    ("/tmp/tmpMIList", "<records>\n", "<test MIList id = %d>\n", None, 100),
]


def expected(opening, element, ids):
    text = opening + "".join(element % i for i in ids) + "</records>"
    while len(text) % 3:
        text += " "
    return text


class TestFamily(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.box.dlsetting(sms={"sample_time": "5"})
        for kind in ("LOG", "ERRLOG", "ENV"):
            self.box.makedirs("/tmp/test/XML/%s/%s" % (kind, DAY))

    def test_one_record_is_framed_but_not_copied(self):
        self.box.model_list([(0, 1, 1, 1, "Test")])
        self.box.start("2024-03-05 10:09:58", speed=10)
        self.box.wait_for(CYCLE_END)
        self.assertEqual(self.box.read("/tmp/tmplog"), "<records><test log id = 1></records>")
        for path, opening, element, folder, _ in ELEMENTS:
            with self.subTest(path=path):
                self.assertEqual(self.box.read(path), expected(opening, element, [1]))
                if folder:
                    self.assertEqual(os.listdir(self.box.path(folder)), [])
        self.assertFalse([f for f in os.listdir(self.box.path("/tmp")) if f.startswith("MIList_")])
        self.assertEqual(self.box.read("/tmp/DeviceList"), "")

    def test_many_records_are_copied_and_the_milist_published_on_change(self):
        # Records away from both ends of the table carry the first and last marks.
        records = [(5, 3, 1, 1, "Test"), (6, 17, 2, 1, "Test"), (7, 18, 2, 1, "Test"),
                   (400, 250, 3, 2, "Test"), (401, 251, 3, 3, "Test"), (1018, 999, 4, 4, "Test")]
        ids = [r[1] for r in records]
        self.box.model_list(records)
        self.box.write("/tmp/DeviceList", "stale")
        self.box.start("2024-03-05 10:09:58", speed=20)
        self.box.wait_for(CYCLE_END)
        for path, opening, element, folder, threshold in ELEMENTS:
            with self.subTest(path=path):
                want = expected(opening, element, ids)
                self.assertGreater(len(want), threshold)
                self.assertEqual(self.box.read(path), want)
                target = folder + "/1010" if folder else "/tmp/MIList_%s_101000" % DAY
                self.assertEqual(self.box.read(target), want)
        self.assertEqual(self.box.read("/tmp/DeviceList"), "")
        self.assertIn("tmpsize = 0, filesize = %d" % len(expected("<records>\n",
                      "<test MIList id = %d>\n", ids)), self.box.lines)

        # Same records next slot: same MIList size, so nothing new is published.
        self.box.wait_for(CYCLE_END, timeout=60, count=2)
        self.assertTrue(self.box.exists("/tmp/test/XML/LOG/%s/1015" % DAY))
        self.assertFalse(self.box.exists("/tmp/MIList_%s_101500" % DAY))

        # One more record changes the size: published again at 10:20.
        self.box.model_list(records + [(1017, 77, 5, 4, "Test")])
        self.box.wait_for(CYCLE_END, timeout=60, count=3)
        self.assertEqual(self.box.read("/tmp/MIList_%s_102000" % DAY),
                         expected("<records>\n", "<test MIList id = %d>\n", ids[:-1] + [77, 999]))


if __name__ == "__main__":
    unittest.main()
