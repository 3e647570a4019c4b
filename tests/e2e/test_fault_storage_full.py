"""A storage that is full during a slot (a small tmpfs, filled up): the USB
stick, or /tmp with the staging files; and a file-size limit that the
larger files of a slot exceed. No file is reported OK that is not
complete and none is left cut: a slot the stick cannot take goes whole to
the fallback tree below /tmp/test, with the failure bit reported at the
next report time, and the system-log lines that the stick cannot take go
to the fallback log. Once there is room again, the daemon writes there."""
import os
import unittest

from harness import Sandbox, fill, mount_small_storage, white_list_entries
from slotfiles import (CYCLE_END, DAY, DUAL, SINGLE, Mi, cycle_texts, milists, plant, slot_file,
                       slot_path, syslog, write_white_list)

SPEED = 10


def messages(lines):
    """The messages of system-log lines, without their times."""
    return [l.split(", ", 1)[1] for l in lines if ", " in l]


class StorageFull(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.devices = [Mi(SINGLE), Mi(DUAL, power={"Error_Code1": 0x6000})]

    def expected(self, hhmm, sys_flags=0):
        cycle = "2024-03-05 %s:%s" % (hhmm[:2], hhmm[2:])
        return tuple(slot_file(t) for t in cycle_texts(self.devices, cycle, sys_flags))

    def test_a_full_stick(self):
        box = self.box
        mount_small_storage(self, box, "/mnt", 64)
        filler = fill(box, "/mnt")
        write_white_list(box, self.devices, "2024-03-05 13:59:05")
        plant(self, box, self.devices, sample_time=1)
        box.start("2024-03-05 13:59:05", speed=SPEED)

        # 13:59: nothing fits on the stick; the slot goes whole to the fallback.
        box.wait_for(CYCLE_END, timeout=120, count=1)
        for kind, want in zip(("LOG", "ERRLOG"), self.expected("1359")):
            self.assertFalse(box.exists(slot_path("/mnt", kind, "1359")), kind)
            self.assertEqual(box.read(slot_path("/tmp/test", kind, "1359")), want)
        self.assertEqual(box.read("/mnt/SYSLOG/%s/13" % DAY), "")
        fallback_log = messages(syslog(box, "/tmp/test", 13))
        self.assertEqual(fallback_log[0], "SaveLog() : write /mnt/SYSLOG/%s/13 Fail" % DAY)
        saves = [m for m in fallback_log if " : write " in m and "SaveLog()" not in m]
        self.assertEqual(saves, [
            "DataLogger SaveLogXML() : write /mnt/XML/LOG/%s/1359 Fail" % DAY,
            "DataLogger SaveLogXML() : write to tmp OK",
            "DataLogger SaveErrorLogXML() : write /mnt/XML/ERRLOG/%s/1359 Fail" % DAY,
            "DataLogger SaveErrorLogXML() : write to tmp OK",
        ])

        # 14:00, report time: every ERRLOG record carries the failure bit.
        box.wait_for(CYCLE_END, timeout=120, count=2)
        err_1400 = box.read(slot_path("/tmp/test", "ERRLOG", "1400"))
        self.assertEqual(err_1400, self.expected("1400", sys_flags=2)[1])
        self.assertEqual(err_1400.count("<code>SYS_0002_Save_USB_Fail</code>"), 3)
        os.unlink(box.path(filler))

        # 14:01: room again, the slot is saved on the stick.
        box.wait_for(CYCLE_END, timeout=120, count=3)
        box.stop()
        self.assertEqual(box.read(slot_path("/mnt", "LOG", "1401")), self.expected("1401")[0])
        self.assertIn("DataLogger SaveLogXML() : write /mnt/XML/LOG/%s/1401 OK" % DAY,
                      messages(syslog(box, "/mnt", 14)))
        self.assertFalse(box.exists(slot_path("/tmp/test", "LOG", "1401")))

    def test_a_full_tmp(self):
        box = self.box
        mount_small_storage(self, box, "/tmp", 256)
        write_white_list(box, self.devices, "2024-03-05 10:14:55")
        plant(self, box, self.devices)
        filler = fill(box, "/tmp")
        box.start("2024-03-05 10:14:55", speed=SPEED)

        # 10:15: no staging file can be written: nothing is copied or
        # published, and nothing of it is called OK.
        box.wait_for(CYCLE_END, timeout=120, count=1)
        log = messages(syslog(box, "/mnt", 10))
        for line in ("DataLogger SaveLogXML() : write /tmp/tmplog Fail",
                     "DataLogger SaveErrorLogXML() : write /tmp/tmperrlog Fail",
                     "CZ655 SaveEnvXML() : write /tmp/tmpenv Fail",
                     "DataLogger WriteMIListXML() : write /tmp/tmpMIList Fail",
                     "DataLogger SaveDeviceList() : write /tmp/tmpDeviceList Fail"):
            self.assertIn(line, log)
        for ok in ("SaveLogXML() : write", "SaveErrorLogXML() : write", "WriteMIListXML() : OK",
                   "SaveDeviceList() : OK"):
            self.assertFalse([m for m in log if ok in m and m.endswith("OK")], ok)
        for kind in ("LOG", "ERRLOG", "ENV"):
            self.assertFalse(box.exists(slot_path("/mnt", kind, "1015")), kind)
        self.assertEqual(milists(box), [])
        self.assertFalse(box.exists("/tmp/DeviceList"))
        self.assertIn("DataLogger SaveWhiteList() : OK", log)   # /usr/home had room
        os.unlink(box.path(filler))

        # 10:20: room again; the slot, the lists and the MIList are written.
        box.wait_for(CYCLE_END, timeout=120, count=2)
        box.stop()
        log_1020, err_1020 = self.expected("1020")
        self.assertEqual(box.read(slot_path("/mnt", "LOG", "1020")), log_1020)
        self.assertEqual(box.read(slot_path("/mnt", "ERRLOG", "1020")), err_1020)
        self.assertEqual(milists(box), ["MIList_20240305_102000"])
        self.assertEqual(box.read("/tmp/MIList_20240305_102000"), box.read("/tmp/tmpMIList"))
        self.assertEqual(box.read("/tmp/DeviceList").count("\n"), 2)
        log = messages(syslog(box, "/mnt", 10))
        self.assertIn("DataLogger SaveDeviceList() : OK", log)

    def test_a_file_size_limit(self):
        # Below the LOG slot (1665 bytes) and the device list, above the
        # ERRLOG slot, the MIList and the white list; the hour's system log
        # outgrows it in the first cycle.
        box = self.box
        write_white_list(box, self.devices, "2024-03-05 10:14:55")
        plant(self, box, self.devices)
        box.start("2024-03-05 10:14:55", speed=SPEED, file_size=1024)
        box.wait_for(CYCLE_END, timeout=120, count=2)
        # A write past the limit fails; it does not end the daemon.
        self.assertIsNone(box.proc.poll())
        box.stop()
        lines = box.lines
        self.assertIn("SaveLog() write /mnt/SYSLOG/%s/10 fail!" % DAY, lines)
        for hhmm in ("1015", "1020"):
            with self.subTest(slot=hhmm):
                # The staging file is cut: no slot file anywhere, none called OK.
                self.assertIn("write /tmp/tmplog Fail!", lines)
                self.assertFalse(box.exists(slot_path("/mnt", "LOG", hhmm)))
                self.assertFalse(box.exists(slot_path("/tmp/test", "LOG", hhmm)))
                self.assertEqual(box.read(slot_path("/mnt", "ERRLOG", hhmm)),
                                 self.expected(hhmm)[1])
        # Two polling walks and the list step of the second cycle.
        self.assertEqual(lines.count("#### SaveDeviceList write /tmp/tmpDeviceList Fail ####"), 3)
        self.assertNotIn("#### SaveDeviceList OK ####", lines)
        self.assertFalse(box.exists("/tmp/DeviceList"))
        self.assertEqual(milists(box), ["MIList_20240305_101500"])
        self.assertEqual(box.read("/tmp/MIList_20240305_101500"), box.read("/tmp/tmpMIList"))
        # The white list, well below the limit, is rewritten whole.
        entries = [sn for sn, _, _ in white_list_entries(box.read("/usr/home/White-List.txt"))]
        self.assertEqual(entries, [d.serial for d in self.devices])


if __name__ == "__main__":
    unittest.main()
