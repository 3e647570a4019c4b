"""Hostile files where the daemon's files should be: folders, 1 MB of random
bytes, a plain file where the system log's folder should be, white lists of
10,000 lines. Each gets a clear line and the fallback, nothing is called OK
that was not written, and the daemon goes on with its slots."""
import os
import random
import unittest

from harness import Sandbox, epoch, native_plant, start_plant, white_list_entries, white_list_text
from slotfiles import (CYCLE_END, DAY, DUAL, SINGLE, Mi, cycle_texts, milists, plant, slot_file,
                       slot_path, syslog)

START = "2024-03-05 10:14:55"
SPEED = 10


def messages(lines):
    return [l.split(", ", 1)[1] for l in lines if ", " in l]


def serial_lines(count, seed):
    """count white-list lines of made-up serials that no device has."""
    rng = random.Random(seed)
    return [("FF%014X" % rng.getrandbits(56), 1, 1700000000) for _ in range(count)]


class HostileFiles(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)

    def test_folders_noise_and_a_plain_file_in_the_way(self):
        box = self.box
        # Without addresses: the sweep finds them, in this order.
        devices = [Mi(DUAL, power={"Error_Code1": 0x6000}), Mi(SINGLE)]
        plant(self, box, devices)
        box.write("/usr/home/White-List.txt", random.Random(9).randbytes(1 << 20), "wb")
        box.write("/mnt/SYSLOG", "a plain file where the log's folder should be\n")
        box.makedirs("/tmp/DeviceList/inside")
        box.makedirs("/tmp/MIList_20240305_101500/inside")
        # The second slot's file: a folder (the first cycle only registers).
        box.makedirs(slot_path("/mnt", "LOG", "1020") + "/inside")

        box.start(START, speed=SPEED)
        box.wait_for(CYCLE_END, timeout=180, count=2)
        box.stop()
        lines = box.lines
        log = messages(syslog(box, "/tmp/test", 10))   # the root cannot hold it

        # The noise is no white list: the sweep finds the plant, and the
        # list it found replaces the noise, whole.
        self.assertIn("#### LoadWhiteList header damaged ####", lines)
        self.assertNotIn("#### LoadWhiteList OK ####", lines)
        self.assertIn("DataLogger LoadWhiteList() : white list header damaged", log)
        self.assertIn("StartRegisterProcess success find 2 new invert", lines)
        self.assertEqual(sorted(sn for sn, _, _ in white_list_entries(
            box.read("/usr/home/White-List.txt"))), [SINGLE, DUAL])

        # The device list cannot replace a folder: said every time, never OK.
        self.assertGreaterEqual(log.count("DataLogger SaveDeviceList() : write /tmp/DeviceList Fail"), 2)
        self.assertNotIn("DataLogger SaveDeviceList() : OK", log)
        self.assertTrue(box.exists("/tmp/DeviceList/inside"))

        # The MIList's first name was taken by a folder: not published, so
        # the same list is published at the next slot.
        self.assertIn("DataLogger WriteMIListXML() : write /tmp/MIList_20240305_101500 Fail", log)
        self.assertEqual(milists(box), ["MIList_20240305_101500", "MIList_20240305_102000"])
        self.assertEqual(box.read("/tmp/MIList_20240305_102000"), box.read("/tmp/tmpMIList"))

        # A folder where the slot file should be is no saved slot: the copy
        # fails and the slot goes whole to the fallback tree.
        self.assertNotIn("======== /mnt/XML/LOG/%s/1020 exist! ========" % DAY, lines)
        log_1020 = slot_file(cycle_texts(devices, "2024-03-05 10:20", 0)[0])
        self.assertEqual(box.read(slot_path("/tmp/test", "LOG", "1020")), log_1020)
        self.assertIn("DataLogger SaveLogXML() : write /mnt/XML/LOG/%s/1020 Fail" % DAY, log)
        self.assertIn("DataLogger SaveLogXML() : write to tmp OK", log)
        self.assertTrue(box.exists(slot_path("/mnt", "LOG", "1020") + "/inside"))
        self.assertTrue(box.exists(slot_path("/mnt", "ERRLOG", "1020")))

    def test_a_generation_2_list_of_10000_lines(self):
        box = self.box
        devices = [Mi(SINGLE), Mi(DUAL)]
        plant(self, box, devices)
        # Not this plant's list, and its checksum does not hold.
        text = white_list_text(serial_lines(10000, 2)).split("\n")
        text[1] = "checksum=0x0001"
        box.write("/usr/home/White-List.txt", "\n".join(text))
        box.start(START, speed=SPEED)
        box.wait_for(CYCLE_END, timeout=180, count=1)
        box.stop()
        lines = box.lines
        self.assertIn("white list: 9747 serials beyond the 253 records not loaded", lines)
        self.assertIn("#### LoadWhiteList Check Sum Error ####", lines)
        self.assertIn("StartRegisterProcess success find 2 new invert", lines)
        self.assertEqual(sorted(sn for sn, _, _ in white_list_entries(
            box.read("/usr/home/White-List.txt"))), [SINGLE, DUAL])

    def test_a_generation_3_list_of_10000_lines(self):
        box = self.box
        serials = ["0000000121000001", "0000000121000002"]
        native_plant(box)
        t = epoch(START) - 100
        box.write("/usr/home/White-List_V3.txt", white_list_text(
            serial_lines(9998, 3) + [(serials[0], 5, t), (serials[1], 7, t)]))
        start_plant(self, box, {"ports": {"1": {
            "protocol": "coordinator", "generation": 3,
            "devices": [{"serial": s} for s in serials]}}})
        box.start(START, speed=SPEED)
        box.wait_for(CYCLE_END, timeout=180, count=1)
        box.stop()
        lines = box.lines
        self.assertIn("#### LoadWhiteListV3 OK ####", lines)
        self.assertEqual([l for l in lines if l.startswith("i = ")],
                         ["i = 0, addr = 1, dev = 5, sn = %s" % serials[0],
                          "i = 1, addr = 2, dev = 7, sn = %s" % serials[1]])
        self.assertEqual([sn for sn, _, _ in white_list_entries(
            box.read("/usr/home/White-List_V3.txt"))], serials)


if __name__ == "__main__":
    unittest.main()
