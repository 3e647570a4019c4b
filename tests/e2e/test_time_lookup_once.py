"""A time-zone look-up left pending (no uplink at the first start) is tried
again once per cycle, after the cycle's last poll, not after every record:
two CyberPower inverters and an ADtek sensor, the look-up held by the
CyberPower family, every record in its slot files."""
import unittest

from harness import Sandbox, segments, start_plant, time_services
from rtufamilies import CyberPower, Sensor, line_settings, modbus_ports
from slotfiles import CYCLE_END, slot_file, slot_path

START = "2024-03-05 10:14:57"
LOOK_UP = "########### Get Timezone ###########"
POLL_START = "==== Run main GetAllData start ===="
POLL_END = "======= main GetAllData end ======="
LAST_POLL_END = "ADtekCS1T GetEnv end."
CYCLES = (("1014", "2024-03-05 10:14"), ("1015", "2024-03-05 10:15"),
          ("1016", "2024-03-05 10:16"))


class LookUpOncePerCycle(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        box = self.box
        self.inverters = [CyberPower(11, 2, 2), CyberPower(12, 3, 2)]
        self.sensor = Sensor(21, 5, 2, temperature=1234, point=1)
        box.dlsetting(sms={"sample_time": "1", "delay_time_1": "400000", "delay_time": "400000"},
                      comport=line_settings((2,)))
        box.model_list([(0, 11, 2, 2, "CyberPower-1P"), (1, 12, 3, 2, "CyberPower-1P"),
                        (2, 21, 5, 2, "ADtek-CS1-T")])
        box.makedirs("/tmp/test")
        self.web = time_services(self, box, {"/json": "{}", "/timezones.db": ""})
        self.web.down = True
        start_plant(self, box, {"ports": modbus_ports(self.inverters + [self.sensor])})

    def test_one_try_per_cycle_after_the_last_poll(self):
        box = self.box
        box.start(START, speed=10)
        box.wait_for(CYCLE_END, timeout=120, count=len(CYCLES))
        box.stop()
        lines = box.lines

        init = lines[:lines.index(POLL_START)]
        self.assertEqual(init.count(LOOK_UP), 1)
        cycles = segments(lines, POLL_START)[:len(CYCLES)]
        for k, cycle in enumerate(cycles):
            with self.subTest(cycle=k):
                cycle = cycle[:cycle.index(POLL_END)]
                self.assertEqual(cycle.count(LOOK_UP), 1)
                # After every record of the walk.
                self.assertLess(cycle.index(LAST_POLL_END), cycle.index(LOOK_UP))
        # Each try asked the geolocation service once (and got nothing).
        tries = lines.count(LOOK_UP)
        self.assertGreaterEqual(tries, 1 + len(CYCLES))
        self.assertEqual(self.web.requests, ["/json"] * tries)

        for hhmm, cycle in CYCLES:
            log = "".join(c.log_record(cycle) for c in self.inverters)
            for kind, text in (("LOG", log), ("ENV", self.sensor.env_record(cycle))):
                with self.subTest(slot=hhmm, kind=kind):
                    self.assertEqual(box.read(slot_path("/tmp/test", kind, hhmm)),
                                     slot_file(text))


if __name__ == "__main__":
    unittest.main()
