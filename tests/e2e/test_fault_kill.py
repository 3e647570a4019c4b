"""Killed (SIGKILL) at the moment a file is being replaced, and started
again: the white-list files of both generations, the device list, the
MIList and the slot files (on the stick, in the fallback tree, the test
family's) are whole or not there, never 0 bytes. Nothing is lost: the next
start loads the white list as it was and discovers no device anew, and a
start in the same minute fills the slot whose copy was cut short; a start
after that minute copies the slot staged whole in "/tmp" before its first
cycle, and nothing else that the staging files hold."""
import os
import unittest

from harness import (Sandbox, epoch, killed_at_write, native_plant, start_plant,
                     white_list_entries, white_list_text)
from slotfiles import (CYCLE_END, DAY, DUAL, LOOP_START, SINGLE, Mi, cycle_texts, milists, plant,
                       slot_file, slot_path, syslog, write_white_list)

START = "2024-03-05 10:14:55"
AGAIN = "2024-03-05 10:19:55"   # the next slot
SAME_MINUTE = "2024-03-05 10:15:30"
SPEED = 10
KILLED = (-9, 137)


class Restarts:
    """A sandbox, and a daemon killed at a write and started again."""

    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)

    def generation_2(self):
        self.devices = [Mi(SINGLE), Mi(DUAL)]
        write_white_list(self.box, self.devices, START)
        plant(self, self.box, self.devices)

    def native_plant(self):
        # With error words, so that the slot has ERRLOG records too.
        self.devices = [Mi(SINGLE), Mi(DUAL, power={"Error_Code1": 0x6000})]
        write_white_list(self.box, self.devices, START)
        plant(self, self.box, self.devices)
        return [slot_file(t) for t in cycle_texts(self.devices, "2024-03-05 10:15", 0)]

    def kill_then_restart(self, logical_paths, again=AGAIN, start=START):
        """Runs the daemon until it is killed at the first write to one of
        the files; the console of that run. Then starts it again and lets
        it run one cycle."""
        box = self.box
        box.start(start, speed=SPEED, wrapper=killed_at_write(self, box, logical_paths))
        self.assertIn(box.wait_exit(timeout=180), KILLED)
        killed = box.new_run()
        self.at_kill = {p: box.read(p, "rb") if box.exists(p) else None for p in logical_paths}
        box.start(again, speed=SPEED)
        box.wait_for(CYCLE_END, timeout=180)
        box.stop()
        return killed


class KilledWhileReplacingAList(Restarts, unittest.TestCase):
    def test_generation_2_white_list(self):
        self.generation_2()
        before = self.box.read("/usr/home/White-List.txt", "rb")
        self.kill_then_restart(["/usr/home/White-List.txt"])
        self.assertEqual(self.at_kill["/usr/home/White-List.txt"], before)

        lines = self.box.lines
        self.assertIn("#### LoadWhiteList OK ####", lines)
        self.assertIn("m_snCount = 2, OK = 2", lines)
        self.assertFalse([l for l in lines if l.startswith("StartRegisterProcess success find")])
        entries = white_list_entries(self.box.read("/usr/home/White-List.txt"))
        self.assertEqual([(sn, code) for sn, code, _ in entries],
                         [(d.serial, d.device_code) for d in self.devices])

    def test_generation_3_white_list(self):
        serials = ["0000000121000001", "0000000121000002"]
        native_plant(self.box)
        # Device codes the table could only have from the file.
        text = white_list_text([(serials[0], 5, epoch(START) - 100),
                                (serials[1], 7, epoch(START) - 100)], maxid=3)
        self.box.write("/usr/home/White-List_V3.txt", text)
        start_plant(self, self.box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 3,
            "devices": [{"serial": s} for s in serials]}}})
        self.kill_then_restart(["/usr/home/White-List_V3.txt"])
        self.assertEqual(self.at_kill["/usr/home/White-List_V3.txt"], text.encode())

        lines = self.box.lines
        self.assertIn("#### LoadWhiteListV3 OK ####", lines)
        table = [l for l in lines if l.startswith("i = ")]
        self.assertEqual(table, ["i = 0, addr = 1, dev = 5, sn = %s" % serials[0],
                                 "i = 1, addr = 2, dev = 7, sn = %s" % serials[1]])
        self.assertEqual([sn for sn, _, _ in white_list_entries(
            self.box.read("/usr/home/White-List_V3.txt"))], serials)

    def test_device_list(self):
        self.generation_2()
        self.kill_then_restart(["/tmp/DeviceList"])
        # The first publication was cut short: there is none, not an empty one.
        self.assertIsNone(self.at_kill["/tmp/DeviceList"])
        lines = self.box.read("/tmp/DeviceList").split("\n")
        self.assertEqual(lines[-1], "")
        self.assertEqual([l[:29] for l in lines[:-1]],
                         ["%03d <SN>%s</SN>" % (k + 1, d.serial)
                          for k, d in enumerate(self.devices)])
        self.assertTrue(all("<ENERGY><record dev_id=" in l for l in lines[:-1]), lines)

    def test_milist(self):
        self.generation_2()
        first = "/tmp/MIList_20240305_101500"
        self.kill_then_restart([first])
        self.assertIsNone(self.at_kill[first])
        self.assertEqual(milists(self.box), ["MIList_20240305_102000"])
        published = self.box.read("/tmp/MIList_20240305_102000")
        self.assertEqual(published, self.box.read("/tmp/tmpMIList"))
        self.assertTrue(published.startswith("<records>\n") and published.endswith("</records>"))
        self.assertEqual(published.count("\t<record>\n"), 3)   # the dual MI has two
        # A replacement cut short leaves nothing a reader of MIList_* takes.
        self.assertFalse([n for n in os.listdir(self.box.path("/tmp"))
                          if n.startswith(".MIList_")])


class KilledWhileCopyingASlot(Restarts, unittest.TestCase):
    def test_slot_files_on_the_stick(self):
        log, err = self.native_plant()
        logical = slot_path("/mnt", "LOG", "1015")
        self.kill_then_restart([logical], again=SAME_MINUTE)
        self.assertIsNone(self.at_kill[logical])
        # Not taken for a slot saved before: filled, whole.
        self.assertNotIn("======== %s exist! ========" % logical, self.box.lines)
        self.assertEqual(self.box.read(logical), log)
        self.assertEqual(self.box.read(slot_path("/mnt", "ERRLOG", "1015")), err)

    def test_slot_files_on_the_stick_started_again_later(self):
        self.native_plant()
        logical = slot_path("/mnt", "LOG", "1015")
        aside = slot_path("/mnt", "LOG", ".1015.tmp")
        self.kill_then_restart([logical, aside])
        self.assertEqual(self.at_kill[aside], b"")
        # The copy at the start takes away what the cut one left, and no
        # empty file stays.
        log, err = [slot_file(t) for t in cycle_texts(self.devices, "2024-03-05 10:20", 0)]
        self.assertEqual(self.box.read(slot_path("/mnt", "LOG", "1020")), log)
        self.assertEqual(self.box.read(slot_path("/mnt", "ERRLOG", "1020")), err)
        self.assertFalse(self.box.exists(aside))
        tree = self.box.path("/mnt/XML")
        empty = [os.path.join(d, n) for d, _, names in os.walk(tree) for n in names
                 if os.path.getsize(os.path.join(d, n)) == 0]
        self.assertEqual(empty, [])

    def test_slot_file_in_the_fallback_tree(self):
        log, _ = self.native_plant()
        # The stick refuses the slot: a plain file where its day folder should be.
        self.box.write(slot_path("/mnt", "LOG", "")[:-1], "not a folder\n")
        logical = slot_path("/tmp/test", "LOG", "1015")
        self.kill_then_restart([logical], again=SAME_MINUTE)
        self.assertIsNone(self.at_kill[logical])
        self.assertEqual(self.box.read(logical), log)

    def test_slot_file_of_the_test_family(self):
        box = self.box
        box.dlsetting(sms={"sample_time": "5"})
        ids = [1, 2, 3, 4, 5, 6]   # enough records for the copy
        box.model_list([(k, k, 1, 1, "Test") for k in ids])
        folder = "/tmp/test/XML/LOG/" + DAY
        box.makedirs(folder)
        self.kill_then_restart([folder + "/1015"], again=SAME_MINUTE, start="2024-03-05 10:14:58")
        self.assertIsNone(self.at_kill[folder + "/1015"])
        want = "<records>" + "".join("<test log id = %d>" % k for k in ids) + "</records>"
        self.assertEqual(box.read(folder + "/1015"), want + " " * (-len(want) % 3))



COPIED_FIRST = "#### /tmp/%s holds slot 1015, not saved before the restart: copied first ####"


class StagedSlotCopiedAtStart(Restarts, unittest.TestCase):
    """Killed while copying the 10:15 slot and started again at 10:19:55."""

    def test_killed_while_copying_each_kind(self):
        for kind, staging in (("LOG", "tmplog"), ("ERRLOG", "tmperrlog")):
            with self.subTest(kind):
                self.setUp()
                log, err = self.native_plant()
                logical = slot_path("/mnt", kind, "1015")
                self.kill_then_restart([logical])
                self.assertIsNone(self.at_kill[logical])
                self.assertEqual(self.box.read(slot_path("/mnt", "LOG", "1015")), log)
                if kind == "ERRLOG":
                    self.assertEqual(self.box.read(logical), err)
                else:   # its ERRLOG records were never staged
                    self.assertFalse(self.box.exists(slot_path("/mnt", "ERRLOG", "1015")))
                lines = self.box.lines
                self.assertEqual(lines.count(COPIED_FIRST % staging), 1)
                # Before the first cycle of the new run.
                self.assertLess(lines.index(COPIED_FIRST % staging), lines.index(LOOP_START))
                self.assertFalse(self.box.exists(slot_path("/mnt", kind, ".1015.tmp")))
                log_lines = [l[10:] for l in syslog(self.box, "/mnt", 10)]
                prefix = "DataLogger SaveLogXML()" if kind == "LOG" else \
                    "DataLogger SaveErrorLogXML()"
                self.assertIn("%s : /tmp/%s holds slot 1015, copied at start" % (prefix, staging),
                              log_lines)
                self.assertIn("%s : write %s OK" % (prefix, logical), log_lines)
                # The next slot as always.
                log20, _ = [slot_file(t) for t in
                            cycle_texts(self.devices, "2024-03-05 10:20", 0)]
                self.assertEqual(self.box.read(slot_path("/mnt", "LOG", "1020")), log20)
                self.box.close()

    def stick(self):
        """The native family's settings and a USB stick; no plant, as the
        slot is copied before the first cycle."""
        native_plant(self.box, sample_time=5)
        self.box.write("/dev/sda1", "")
        self.box.makedirs("/mnt")

    def test_what_else_the_staging_file_holds_is_left(self):
        log, _ = [slot_file(t) for t in cycle_texts([Mi(SINGLE), Mi(DUAL)],
                                                       "2024-03-05 10:15", 0)]
        records = log[len("<records>"):log.rindex("</records>")]
        first = records[:records.index("</record>") + len("</record>")]
        cut_inside = first[:40] + records[len(first):]
        cases = [
            # (name, /tmp/tmplog, whether it is copied)
            ("complete", log, True),
            ("cut", log[:len(log) // 2], False),
            ("without its filler", log.rstrip(" ") if log.endswith(" ") else log + "x", False),
            ("a record cut inside", slot_file(cut_inside), False),
            ("empty", "", False),
            ("no records", slot_file(""), False),
            ("yesterday's", log.replace("2024-03-05 10:15", "2024-03-04 10:15"), False),
            ("of the minute now", log.replace("10:15:00", "10:19:00"), False),
            ("with a NUL", log.replace("</record>", "</record\0", 1), False),
        ]
        for name, text, copied in cases:
            with self.subTest(name):
                self.setUp()
                self.stick()
                self.box.write("/tmp/tmplog", text, mode="w")
                self.box.start(AGAIN, speed=SPEED)
                self.box.wait_for(LOOP_START, timeout=60)
                self.box.stop()
                target = slot_path("/mnt", "LOG", "1015")
                self.assertEqual(self.box.exists(target), copied)
                self.assertEqual(COPIED_FIRST % "tmplog" in self.box.lines, copied)
                if copied:
                    self.assertEqual(self.box.read(target), text)
                self.box.close()

    def test_a_slot_already_saved_is_not_written_again(self):
        log, _ = [slot_file(t) for t in cycle_texts([Mi(SINGLE)], "2024-03-05 10:15", 0)]
        for where in ("/mnt", "/tmp/test"):
            with self.subTest(where):
                self.setUp()
                self.stick()
                self.box.write("/tmp/tmplog", log)
                saved = slot_path(where, "LOG", "1015")
                self.box.makedirs(saved[:saved.rindex("/")])
                self.box.write(saved, "saved before")
                self.box.start(AGAIN, speed=SPEED)
                self.box.wait_for(LOOP_START, timeout=60)
                self.box.stop()
                self.assertEqual(self.box.read(saved), "saved before")
                self.assertNotIn(COPIED_FIRST % "tmplog", self.box.lines)
                if where == "/tmp/test":
                    self.assertFalse(self.box.exists(slot_path("/mnt", "LOG", "1015")))
                self.box.close()

if __name__ == "__main__":
    unittest.main()
