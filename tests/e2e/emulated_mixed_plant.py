"""The mixed plant (a hybrid inverter and two micro-inverters behind the
generation-2 coordinator on COM1, two CyberPower inverters on COM2, an ADtek
sensor on COM3) against a foreign build of the daemon, under qemu-user on
the real clock (a static binary ignores libfaketime), with a sample time of
1 so that the first tick is due at once. One cycle with a USB stick: the
LOG, ERRLOG and ENV slot files byte for byte against the records the
reference computes from the register values (decimal fractions, 32-bit
words of both byte orders), and the MIList with every family's blocks."""
import os
import re
import time
import unittest

import test_mixed_plant
from slotfiles import CYCLE_END, milist, slot_file, write_white_list

STICK = test_mixed_plant.STICK


class EmulatedMixedPlant(unittest.TestCase):
    # The plant, its roster and settings, and the reference of the fake-clock scenario.
    plant = test_mixed_plant.MixedPlant.setUp
    insert_stick = test_mixed_plant.MixedPlant.insert_stick
    records = test_mixed_plant.MixedPlant.records

    def setUp(self):
        self.plant()
        box = self.box
        settings = box.read("/etc/config/dlsetting")
        settings, n = re.subn(r"option sample_time '\d+'", "option sample_time '1'", settings)
        self.assertEqual(n, 1)
        box.write("/etc/config/dlsetting", settings)
        # Every device answered just now: none is due for re-registration.
        write_white_list(box, self.native, time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime()))
        self.insert_stick()

    def test_one_cycle(self):
        box = self.box
        box.start(None)
        box.wait_for(CYCLE_END, timeout=300)
        box.stop()

        days = os.listdir(box.path(STICK + "/XML/LOG"))
        self.assertEqual(len(days), 1, days)
        day = days[0]
        slots = os.listdir(box.path("%s/XML/LOG/%s" % (STICK, day)))
        self.assertEqual(len(slots), 1, slots)
        hhmm = slots[0]
        cycle = "%s-%s-%s %s:%s" % (day[:4], day[4:6], day[6:], hhmm[:2], hhmm[2:])

        for kind, text in zip(("LOG", "ERRLOG", "ENV"), self.records(cycle, 0)):
            with self.subTest(kind=kind):
                self.assertEqual(box.read("%s/XML/%s/%s/%s" % (STICK, kind, day, hhmm)),
                                 slot_file(text))
        native_blocks = milist([(d.desc["address"], d.serial, d.device_code)
                                for d in self.native])
        want = (native_blocks[:-len("</records>")] + self.cp1.milist_block()
                + self.cp2.milist_block() + self.sensor.milist_block() + "</records>")
        self.assertEqual(box.read("/tmp/MIList_%s_%s00" % (day, hhmm)), want)


if __name__ == "__main__":
    unittest.main()
