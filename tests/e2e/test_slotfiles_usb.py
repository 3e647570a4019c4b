"""Slot files on a USB stick: a generation-2 plant of a single-channel and
a two-channel micro-inverter and one silent device writes, in each cycle,
its LOG and ERRLOG slot files below /mnt/XML, byte for byte as the record
rules give them from the simulator's register values; the device list
follows each cycle, and the MIList is published again only when its size
changed, the earlier file removed."""
import unittest

from harness import Sandbox
from slotfiles import (CYCLE_END, DUAL, SILENT, SINGLE, Mi, cycle_texts, dev_id, device_list,
                       log_records, milist, milists, plant, slot_file, slot_path, syslog,
                       write_white_list)

START = "2024-03-05 10:14:57"
NEW = "00000002ABCD0001"      # joins the plant after the second cycle


class ReferenceIdentity(unittest.TestCase):
    """The reference's record identity against known serials."""

    def test_dev_id_and_sn_forms(self):
        cases = [
            (DUAL, "A", 175935050765944), (DUAL, "B", 193527236810360),
            (SINGLE, "", 4600387192),
            ("0000000G12345678", "", 0),           # no hex digit at the front
        ]
        for sn, letter, want in cases:
            with self.subTest(sn=sn, letter=letter):
                self.assertEqual(dev_id(sn, letter), want)
        two = log_records(Mi(DUAL), "2024-03-05 10:15", offline=True)
        self.assertEqual(two, '<record dev_id="175935050765944" date="2024-03-05 10:15:00" '
                              'sn="A000000312345678"><Status>1</Status></record>'
                              '<record dev_id="193527236810360" date="2024-03-05 10:15:00" '
                              'sn="B000000312345678"><Status>1</Status></record>')


class UsbSlotFiles(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        # The two-channel MI reports errors split over its channels, and a
        # grid voltage count so low that channel B's current is left out.
        self.single = Mi(SINGLE)
        self.dual = Mi(DUAL, power={"Vac": 3, "Ch1_Pac": 1000, "Ch2_Pac": 30001,
                                    "Error_Code1": 0x6000, "Error_Code2": 0xC001})
        self.silent = Mi(SILENT, silent=True)
        self.new = Mi(NEW, appear_file="new-on")
        self.devices = [self.single, self.dual, self.silent]
        write_white_list(self.box, self.devices, START)
        self.sim = plant(self, self.box, self.devices + [self.new])

    def test_two_cycles_device_list_and_milist(self):
        box = self.box
        box.start(START, speed=10)
        box.wait_for(CYCLE_END, timeout=180, count=2)
        files = {(kind, hhmm): box.read(slot_path("/mnt", kind, hhmm))
                 if box.exists(slot_path("/mnt", kind, hhmm)) else None
                 for kind in ("LOG", "ERRLOG", "ENV") for hhmm in ("1015", "1020")}
        device_list_2 = box.read("/tmp/DeviceList")
        published_2 = {n: box.read("/tmp/" + n) for n in milists(box)}
        # The new device appears on the line for the sweep after cycle 3.
        self.sim.flag("new-on")
        box.wait_for(CYCLE_END, timeout=180, count=3)
        box.stop()

        offline = {SILENT}
        for hhmm, cycle in (("1015", "2024-03-05 10:15"), ("1020", "2024-03-05 10:20")):
            log, err = cycle_texts(self.devices, cycle, 0, offline=offline)
            with self.subTest(slot=hhmm):
                self.assertEqual(files[("LOG", hhmm)], slot_file(log))
                self.assertEqual(files[("ERRLOG", hhmm)], slot_file(err))
                # No ENV records in a native-only plant: too small to copy.
                self.assertIsNone(files[("ENV", hhmm)])
        # Spelt out once: the silent device's off-line ERRLOG record.
        self.assertIn('<record dev_id="%d" date="2024-03-05 10:15:00" sn="%s">'
                      '<code>SYS_0010_Off_Line</code></record>' % (0x000187654321, SILENT),
                      files[("ERRLOG", "1015")])
        # Saved to the stick, nothing in the fallback tree.
        self.assertFalse(box.exists(slot_path("/tmp/test", "LOG", "1015")))
        saved = [l.split(", ", 1)[1] for l in syslog(box, "/mnt", 10) if " : write " in l]
        self.assertEqual(saved[:2], ["DataLogger SaveLogXML() : write /mnt/XML/LOG/20240305/1015 OK",
                                     "DataLogger SaveErrorLogXML() : write "
                                     "/mnt/XML/ERRLOG/20240305/1015 OK"])

        # Device list of cycle 2: the silent device is not registered.
        log, err = cycle_texts(self.devices, "2024-03-05 10:20", 0, offline=offline)
        entries = [(1, SINGLE, 1, 1), (2, DUAL, 1, 2), (3, SILENT, 0, 1)]
        self.assertEqual(device_list_2, device_list(entries, log, err))

        # MIList: published in cycle 1 at 10:15, kept through cycle 2 (same
        # size); the new device changes it, and only the new file is left.
        listed = [(1, SINGLE, 1), (2, DUAL, 2), (3, SILENT, 1)]
        self.assertEqual(published_2, {"MIList_20240305_101500": milist(listed)})
        final = {n: box.read("/tmp/" + n) for n in milists(box)}
        self.assertEqual(final, {"MIList_20240305_102500": milist(listed + [(4, NEW, 1)])})
        self.assertEqual(box.lines.count("clean old MIList"), 2)

        # After cycle 3 the new device is listed, still without records.
        log, err = cycle_texts(self.devices, "2024-03-05 10:25", 0, offline=offline)
        self.assertEqual(box.read("/tmp/DeviceList"),
                         device_list(entries + [(4, NEW, 1, 1)], log, err))


if __name__ == "__main__":
    unittest.main()
