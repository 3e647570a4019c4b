"""The time zone looked up once at the first start (the native family first
in the roster): geolocation answer, zone table, the system configuration
and its service, a one-shot ntpd per server; retried after every cycle
while the look-up fails, never again once it worked."""
import unittest

from harness import (Sandbox, native_plant, segments, standin_log, start_plant,
                     time_services)
from rtufamilies import CyberPower, line_settings, modbus_ports

START = "2024-03-05 10:09:58"
CYCLE_END = "======= main loop end ======="
LOOK_UP = "########### Get Timezone ###########"
NTP_END = "############ Get NTP END #############"
TABLE = ("return {\n\t{ 'Africa/Abidjan', 'GMT0' },\n"
         "\t{ 'America/New York', 'EST5EDT,M3.2.0,M11.1.0' },\n"
         "\t{ 'America/Noronha', '<-02>2' },\n}\n")
GEO = '{"status":"success","country":"United States","timezone":"America/New_York","isp":"x"}'
PLANT = {"ports": {"1": {"protocol": "coordinator", "generation": 2,
                         "devices": [{"serial": "0000000112345678", "slot": 3}]}}}


class TimeServices(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        native_plant(self.box)

    def start(self, **kw):
        self.web = time_services(self, self.box, {"/json": GEO, "/tzdata.lua": TABLE},
                                 ntp_servers=("ntp1.test", "ntp2.test"), **kw)
        start_plant(self, self.box, PLANT)

    def system_option(self, name):
        for line in self.box.read("/etc/config/system").splitlines():
            words = line.split(None, 2)
            if len(words) == 3 and words[0] == "option" and words[1] == name:
                return words[2].strip("'")
        return None

    def test_first_start_sets_the_zone_and_the_clock(self):
        self.start()
        self.box.start(START, speed=10)
        self.box.wait_for("^" + NTP_END + "$", timeout=120)
        self.box.wait_for(CYCLE_END, timeout=120, count=2)
        self.box.stop()
        lines = self.box.lines

        self.assertIn("Debug : timezone[] = America/New.York", lines)
        self.assertIn("Debug : zonename[] = America/New York", lines)
        self.assertIn("Debug : time_offset[] = EST5EDT,M3.2.0,M11.1.0", lines)
        self.assertEqual(self.system_option("zonename"), "America/New York")
        self.assertEqual(self.system_option("timezone"), "EST5EDT,M3.2.0,M11.1.0")
        self.assertEqual(["NTP_SERVER[%d] = %s" % (k, s) for k, s in
                          enumerate(("ntp1.test", "ntp2.test", "", ""))],
                         [l for l in lines if l.startswith("NTP_SERVER[")])
        # The first server's ntpd ended within its 10 s: the second is not tried.
        self.assertEqual(standin_log(self.box), ["system restart", "ntpd -n -d -q -p ntp1.test",
                                                 "ntpd ntp1.test set the clock"])
        self.assertIn("GetNTPTime check ntpd empty!", lines)
        # During Init, before the port is opened; never again after.
        init = lines[:lines.index("##### Z655 Init End #####")]
        self.assertLess(init.index(LOOK_UP), init.index("port = /dev/ttyUSB0 "))
        self.assertEqual(lines.count(LOOK_UP), 1)
        self.assertEqual(self.web.requests, ["/json", "/tzdata.lua"])

    def test_an_ntpd_still_running_is_ended_and_the_next_server_tried(self):
        self.start(ntpd_delays={"ntp1.test": "never"})
        self.box.start(START, speed=10)
        self.box.wait_for("^" + NTP_END + "$", timeout=120)
        self.box.stop()
        self.assertEqual(standin_log(self.box), [
            "system restart",
            "ntpd -n -d -q -p ntp1.test", "ntpd ntp1.test ended by signal",
            "ntpd -n -d -q -p ntp2.test", "ntpd ntp2.test set the clock"])

    def test_no_internet_at_start_is_retried_after_every_cycle(self):
        self.start()
        self.web.down = True
        self.box.start(START, speed=10)
        self.box.wait_for(CYCLE_END, timeout=120, count=2)
        self.assertIsNone(self.system_option("zonename"))
        self.web.down = False
        self.box.wait_for("^" + NTP_END + "$", timeout=120)
        done = len(self.box.matching("^" + CYCLE_END + "$"))
        self.box.wait_for(CYCLE_END, timeout=120, count=done + 2)
        self.box.stop()
        lines = self.box.lines

        self.assertEqual(self.system_option("zonename"), "America/New York")
        # At Init and at the end of every polling cycle until it worked.
        cycles = segments(lines, "==== Run main GetAllData start ====")
        tried = [LOOK_UP in c for c in cycles]
        worked = next(k for k, c in enumerate(cycles) if NTP_END in c)
        self.assertEqual(tried[:worked + 1], [True] * (worked + 1))
        self.assertEqual(tried[worked + 1:], [False] * (len(cycles) - worked - 1))
        self.assertGreaterEqual(worked, 1)
        self.assertEqual(lines.count(LOOK_UP), worked + 2)


class CyberPowerFirst(unittest.TestCase):
    """A CyberPower inverter first in the roster, the native family after it:
    the database variant, which keeps the zone name as the service writes it."""
    DATABASE = ("Africa/Abidjan GMT0\n"
                "America/New_York EST5EDT,M3.2.0,M11.1.0\n"
                "America/Noronha <-02>2\n")

    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        box = self.box
        box.dlsetting(sms={"sample_time": "1", "delay_time_1": "400000", "delay_time": "400000"},
                      comport=line_settings((2,)))
        box.model_list([(0, 11, 2, 2, "CyberPower-1P")])
        box.makedirs("/tmp/test")
        self.web = time_services(self, box, {"/json": GEO, "/timezones.db": self.DATABASE},
                                 ntp_servers=("ntp1.test",))
        start_plant(self, box, {"ports": modbus_ports([CyberPower(11, 2, 2)])})

    def test_the_database_gives_the_zone_with_underscores(self):
        box = self.box
        box.start(START, speed=10)
        box.wait_for("^" + NTP_END + "$", timeout=120)
        box.wait_for(CYCLE_END, timeout=120)
        box.stop()
        lines = box.lines

        self.assertIn("Debug : timezone[] = America/New_York", lines)
        self.assertIn("Debug : time_offset[] = EST5EDT,M3.2.0,M11.1.0", lines)
        config = box.read("/etc/config/system")
        self.assertIn("option zonename 'America/New_York'", config)
        self.assertIn("option timezone 'EST5EDT,M3.2.0,M11.1.0'", config)
        self.assertEqual(standin_log(box), ["system restart", "ntpd -n -d -q -p ntp1.test",
                                            "ntpd ntp1.test set the clock"])
        # In the family's Init, after its port is opened; never again.
        init = lines[:lines.index("##### CyberPower Init End #####")]
        self.assertLess(init.index("port = /dev/ttyUSB1 "), init.index(LOOK_UP))
        self.assertEqual(lines.count(LOOK_UP), 1)
        self.assertEqual(self.web.requests, ["/json", "/timezones.db"])


if __name__ == "__main__":
    unittest.main()
