"""Local time from /etc/TZ when the daemon's environment has no TZ, as
under the gateway's service manager: the slot names, the day folders and
the hourly logs follow the zone the system service writes there, from the
tick after it changed; a file that holds no zone leaves the zone in force
and is said once."""
import os
import re
import shutil
import unittest

from harness import Sandbox, native_plant, standin_log, start_plant, time_services

CET = "CET-1CEST,M3.5.0,M10.5.0/3"
CYCLE_END = "^======= main loop end =======$"
ZONE_LINE = "DataLogger GetLocalZone() : "
# As under the service manager, no zone given: an empty TZ names none. (Left
# out altogether, it would make libfaketime read the start time in the
# machine's zone.)
NO_TZ = {"TZ": ""}
MI = {"ports": {"1": {"protocol": "coordinator", "generation": 2,
                      "devices": [{"serial": "0000000112345678", "slot": 3}]}}}


def slots(box, day):
    folder = box.path("/tmp/test/XML/LOG/" + day)
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def zone_lines(box):
    return [l for l in box.lines if l.startswith(ZONE_LINE)]


class NativePlant(unittest.TestCase):
    """The native family on the simulated coordinator: its MIList, slot
    files, day folders and system log. Its first cycle reads the devices'
    identities only; LOG records come from the second cycle on."""

    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)

    def run_cycles(self, start, cycles, sample_time=1, zone=CET, services=None):
        """The daemon from start until `cycles` cycles have ended; /etc/TZ
        holds zone (None: no file); services: the time-zone look-up's files."""
        box = self.box
        native_plant(box, sample_time=sample_time)
        if zone is not None:
            box.write("/etc/TZ", zone + "\n")
        if services is not None:
            time_services(self, box, services, ntp_servers=("ntp1.test",))
        start_plant(self, box, MI)
        box.start(start, speed=10, extra_env=NO_TZ)
        box.wait_for(CYCLE_END, timeout=180, count=cycles)
        box.stop()
        return box

    def test_a_winter_zone_names_the_slot_of_the_local_day(self):
        box = self.run_cycles("2024-01-15 09:14:57", 2, sample_time=5)
        self.assertIn("localtime : 2024/01/15 day[1] 10:15:00", box.lines)
        self.assertTrue(box.exists("/tmp/MIList_20240115_101500"))
        self.assertEqual(slots(box, "20240115"), ["1020"])
        said = ZONE_LINE + "TZ %s from /etc/TZ" % CET
        self.assertEqual(zone_lines(box), [said])
        # Said before the first cycle; in the system log of its hour.
        self.assertEqual(sorted(os.listdir(box.path("/tmp/test/SYSLOG"))), ["20240115"])
        self.assertEqual(sorted(os.listdir(box.path("/tmp/test/SYSLOG/20240115"))), ["10"])
        self.assertRegex(box.read("/tmp/test/SYSLOG/20240115/10"),
                         r"^10:15:0\d, " + re.escape(said) + "\n")

    def test_the_day_folder_changes_at_local_midnight(self):
        box = self.run_cycles("2024-01-15 22:58:50", 3)   # 23:58, 23:59, 00:00
        self.assertEqual(slots(box, "20240115"), ["2359"])
        self.assertEqual(slots(box, "20240116"), ["0000"])
        self.assertTrue(box.exists("/tmp/test/SYSLOG/20240115/23"))
        self.assertTrue(box.exists("/tmp/test/SYSLOG/20240116/00"))

    def test_a_zone_set_by_the_look_up_names_the_next_slot(self):
        table = "return {\n\t{ 'America/New York', 'EST5EDT,M3.2.0,M11.1.0' },\n}\n"
        geo = '{"status":"success","timezone":"America/New_York"}'
        box = self.run_cycles("2024-01-15 10:09:20", 2, zone=None,
                              services={"/json": geo, "/tzdata.lua": table})
        self.assertEqual(box.read("/etc/TZ"), "EST5EDT,M3.2.0,M11.1.0\n")
        self.assertIn("system restart", standin_log(box))
        self.assertEqual(zone_lines(box), [
            ZONE_LINE + "/etc/TZ missing, UTC",
            ZONE_LINE + "TZ EST5EDT,M3.2.0,M11.1.0 from /etc/TZ"])
        # The first cycle (10:09 UTC) looks the zone up; the next one is
        # 10:10 UTC under its local name. The minute of the change is not
        # taken again as 05:09 (its LOG would be that second cycle's).
        self.assertEqual(slots(box, "20240115"), ["0510"])


def test_plant(box):
    """Test-family records, enough that every LOG staging file is copied."""
    box.dlsetting(sms={"sample_time": "1", "upload_time": "15"})
    box.model_list([(i, i + 1, i + 1, 1, "Test") for i in range(6)])
    for kind in ("LOG", "ERRLOG", "ENV"):
        box.makedirs("/tmp/test/XML/%s/20240115" % kind)


def remove(box):
    path = box.path("/etc/TZ")
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def put(text):
    def write(box):
        remove(box)
        box.write("/etc/TZ", text)
    return write


def folder(box):
    remove(box)
    box.makedirs("/etc/TZ")


def pipe(box):
    remove(box)
    os.mkfifo(box.path("/etc/TZ"))   # a reader that opened it would wait


# What a file that names no zone gets: the zone in force (UTC at the start),
# or UTC for a file that is missing or empty.
BAD = [
    ("missing", remove, "/etc/TZ missing, UTC", "UTC"),
    ("empty", put(""), "/etc/TZ empty, UTC", "UTC"),
    ("a line end only", put("\n"), "/etc/TZ empty, UTC", "UTC"),
    ("a folder", folder, "/etc/TZ is not a file, %s kept", "held"),
    ("a pipe", pipe, "/etc/TZ is not a file, %s kept", "held"),
    ("over 256 bytes", put("<+01>-1" + "," * 250 + "\n"), "/etc/TZ over 256 bytes, %s kept", "held"),
    ("shell characters", put("CET-1;reboot\n"), "/etc/TZ is not a TZ string, %s kept", "held"),
    ("a blank", put("CET -1\n"), "/etc/TZ is not a TZ string, %s kept", "held"),
    ("a control byte", put("CET-1\x1b\n"), "/etc/TZ is not a TZ string, %s kept", "held"),
]


class ZoneFileFaults(unittest.TestCase):
    def run_daemon(self, prepare, change=None, cycles=1, env=NO_TZ):
        box = Sandbox()
        self.addCleanup(box.close)
        test_plant(box)
        prepare(box)
        box.start("2024-01-15 09:15:30", speed=20, extra_env=env)
        box.wait_for(CYCLE_END, timeout=60)
        if change is not None:
            change(box)
            box.wait_for(CYCLE_END, timeout=60, count=cycles)
        self.assertIsNone(box.proc.poll())  # still running
        box.stop()
        return box

    def test_a_file_without_a_zone_at_the_start_is_utc(self):
        for name, make, said, _ in BAD:
            with self.subTest(name):
                box = self.run_daemon(make)
                self.assertEqual(slots(box, "20240115"), ["0915"])
                self.assertEqual(zone_lines(box), [ZONE_LINE + said.replace("%s", "UTC")])

    def test_a_file_without_a_zone_later_keeps_the_zone_or_gives_utc(self):
        for name, make, said, after in BAD:
            with self.subTest(name):
                box = self.run_daemon(put(CET + "\n"), change=make, cycles=3)
                self.assertEqual(slots(box, "20240115"),
                                 ["1015", "1016", "1017"] if after == "held" else
                                 ["0916", "0917", "1015"])
                # Once for the change, not at every tick after it.
                self.assertEqual(zone_lines(box), [ZONE_LINE + "TZ %s from /etc/TZ" % CET,
                                                   ZONE_LINE + said.replace("%s", CET)])

    def test_a_good_zone_after_a_bad_one_is_used(self):
        box = self.run_daemon(put("CET-1;reboot\n"), change=put("EET-2\n"), cycles=2)
        self.assertEqual(slots(box, "20240115"), ["0915", "1116"])

    def test_a_zone_in_the_environment_is_kept(self):
        box = self.run_daemon(put(CET + "\n"), change=put("EET-2\n"), cycles=2, env={"TZ": "UTC"})
        self.assertEqual(slots(box, "20240115"), ["0915", "0916"])
        self.assertEqual(zone_lines(box), [])


if __name__ == "__main__":
    unittest.main()
