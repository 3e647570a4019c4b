"""The USB serial adapter of a Modbus-RTU line (a CyberPower inverter and an
ADtek sensor on COM2) pulled out between two cycles and plugged in again
two cycles later: lost once and back once, in the console and the system
log; while it is gone the records are those of silent devices; the port is
opened again on the same descriptor at the start of the first poll after it
is back, and that cycle has every value again."""
import re
import unittest

from harness import Sandbox, segments, start_plant
from rtufamilies import CyberPower, Sensor, line_settings, modbus_ports
from slotfiles import syslog

START = "2024-03-05 10:09:58"
CYCLE_END = "======= main loop end ======="
POLL_START = "==== Run main GetAllData start ===="
LOST = "#### Port /dev/ttyUSB1 lost ####"
BACK = "#### Port /dev/ttyUSB1 back ####"
LOG_DIR = "/tmp/test/XML/"


class RtuAdapterRemoved(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.cp = CyberPower(1, 2, 2, serial="CP1P-SOUTH-0001")
        self.sensor = Sensor(2, 5, 2, temperature=2345, point=2)
        box = self.box
        box.dlsetting(sms={"sample_time": "1", "delay_time_1": "300000",
                           "delay_time_2": "300000", "delay_time": "100000"},
                      comport=line_settings((2,)))
        box.model_list([(0, 1, 2, 2, "CyberPower-1P"), (1, 2, 5, 2, "ADtek-CS1-T")])
        ports = modbus_ports([self.cp, self.sensor])
        ports["2"]["unplug_file"] = "adapter-out"
        self.sim = start_plant(self, box, {"ports": ports})

    def test_values_again_in_the_first_cycle_after_it_is_back(self):
        box = self.box
        box.start(START, speed=10)
        box.wait_for(CYCLE_END, timeout=120, count=2)
        self.sim.flag("adapter-out")
        box.wait_for(CYCLE_END, timeout=240, count=4)
        self.sim.flag("adapter-out", False)
        box.wait_for(CYCLE_END, timeout=240, count=6)
        box.stop()
        lines = box.lines

        self.assertEqual(lines.count(LOST), 1)
        self.assertEqual(lines.count(BACK), 1)
        log = [l[10:] for l in syslog(box, "/tmp/test", 10)]   # after "HH:MM:SS, "
        self.assertEqual([m for m in log if " port /dev/ttyUSB1 " in m],
                         ["CyberPower Get1PData() : port /dev/ttyUSB1 lost",
                          "CyberPower Get1PData() : port /dev/ttyUSB1 back"])

        cycles = segments(lines, POLL_START)
        lost = next(k for k, c in enumerate(cycles) if LOST in c)
        back = next(k for k, c in enumerate(cycles) if BACK in c)
        self.assertEqual((lost, back), (2, 4))
        for k, cycle in enumerate(cycles):
            hhmm = next(re.search(r"/(\d{4})$", l).group(1) for l in cycle
                        if l.startswith("env path = "))
            with self.subTest(cycle=k, slot=hhmm):
                env = box.read(LOG_DIR + "ENV/20240305/" + hhmm)
                text = box.read(LOG_DIR + "LOG/20240305/" + hhmm)
                if lost <= k < back:
                    self.assertNotIn("<Temperature>", env)
                    self.assertIn('sn=""', text)   # no serial read: a silent inverter
                else:
                    self.assertIn("<Temperature>23.45</Temperature>", env)
                    self.assertIn('sn="CP1P-SOUTH-0001"', text)
        # The port table kept one descriptor all along.
        self.assertEqual(len(set(l for l in lines if l.startswith("Port 1 fd = "))), 1)


if __name__ == "__main__":
    unittest.main()
