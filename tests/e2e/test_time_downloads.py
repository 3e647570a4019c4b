"""The time-zone look-up against sources that send too much: an answer or a
table of megabytes, one that never ends, one with a NUL. Each attempt gives
up with one line, leaves neither the answer nor the table in /tmp (RAM on
the gateway) and is made again after the next cycle; the slot files of
those cycles are whole."""
import re
import unittest

from harness import Endless, Sandbox, TmpUse, native_plant, segments, start_plant, time_services
from slotfiles import syslog

START = "2024-03-05 10:09:58"
CYCLE_END = "======= main loop end ======="
POLL_START = "==== Run main GetAllData start ===="
LOOK_UP = "########### Get Timezone ###########"
FAILED = "Time zone look-up failed: "
TABLE = ("return {\n\t{ 'Africa/Abidjan', 'GMT0' },\n"
         "\t{ 'America/New York', 'EST5EDT,M3.2.0,M11.1.0' },\n}\n")
GEO = '{"status":"success","country":"United States","timezone":"America/New_York","isp":"x"}'
PLANT = {"ports": {"1": {"protocol": "coordinator", "generation": 2,
                         "devices": [{"serial": "0000000112345678", "slot": 3}]}}}
LOG_DIR = "/tmp/test/XML/LOG/20240305/"
KIB = 1024
MIB = 1024 * KIB

# name: (what the server sends instead, the line, the most /tmp may hold
# beyond the daemon's own files while the look-up runs)
CASES = {
    "answer_of_megabytes": ({"/json": GEO + " " * (8 * MIB)}, "answer over 16384 bytes", 256 * KIB),
    "answer_that_never_ends": ({"/json": Endless(GEO)}, "answer over 16384 bytes", 256 * KIB),
    "answer_with_a_nul": ({"/json": GEO[:11] + "\0" + GEO[11:]}, "answer holds a NUL byte", 256 * KIB),
    "table_of_megabytes": ({"/tzdata.lua": TABLE + "-- " + "x" * (4 * MIB) + "\n"},
                           "table over 1048576 bytes", MIB + 256 * KIB),
    "table_that_never_ends": ({"/tzdata.lua": Endless(TABLE)}, "table over 1048576 bytes",
                              MIB + 256 * KIB),
}


def framed(text):
    """A slot file as a reader takes it: framed, with at least one record."""
    return re.match(r"^<records><record .*</records> *$", text, re.S) is not None


class OversizedDownloads(unittest.TestCase):
    def run_case(self, name):
        sent, line, most = CASES[name]
        box = Sandbox()
        self.addCleanup(box.close)
        native_plant(box)
        files = {"/json": GEO, "/tzdata.lua": TABLE}
        files.update(sent)
        time_services(self, box, files, ntp_servers=("ntp1.test",))
        start_plant(self, box, PLANT)
        use = TmpUse(box)
        self.addCleanup(use.stop)
        box.start(START, speed=10)
        box.wait_for("^" + CYCLE_END + "$", timeout=180, count=4)
        box.stop()
        peak = use.stop()
        lines = box.lines

        # Every attempt (at Init and after each cycle) ends with the one line.
        attempts = segments(lines, LOOK_UP)
        self.assertGreaterEqual(len(attempts), 3)
        for k, attempt in enumerate(attempts):
            with self.subTest(attempt=k):
                until = [l for l in attempt[:next((i for i, l in enumerate(attempt)
                                                   if l in (POLL_START, CYCLE_END)), len(attempt))]]
                self.assertEqual([l for l in until if l.startswith(FAILED)], [FAILED + line])
        # Those after the system log is open are in it too.
        log = [l[10:] for l in syslog(box, "/tmp/test", 10)]
        self.assertIn(log.count(FAILED + line), (len(attempts) - 1, len(attempts)))
        self.assertNotIn("############ Get NTP Time ############", lines)
        self.assertNotIn("zonename", box.read("/etc/config/system"))
        # Nothing of the download is left; while it ran, /tmp held at most
        # what the bound lets in.
        self.assertFalse(box.exists("/tmp/timezone"))
        self.assertFalse(box.exists("/tmp/timezone_table"))
        self.assertLess(peak, most, "largest /tmp use %d bytes" % peak)

        # The slot of every cycle is in place and whole: the first reads the
        # identification blocks (no records, no slot file), each slot is
        # copied when the next begins.
        slots = [re.search(r"/(\d{4})$", next(l for l in c if l.startswith("env path = "))).group(1)
                 for c in segments(lines, POLL_START)]
        self.assertGreaterEqual(len(slots), 4)
        for k, slot in enumerate(slots[1:-1], 1):
            with self.subTest(cycle=k, slot=slot):
                self.assertTrue(box.exists(LOG_DIR + slot))
                self.assertTrue(framed(box.read(LOG_DIR + slot)), box.read(LOG_DIR + slot)[:200])

    def test_answer_of_megabytes(self):
        self.run_case("answer_of_megabytes")

    def test_answer_that_never_ends(self):
        self.run_case("answer_that_never_ends")

    def test_answer_with_a_nul(self):
        self.run_case("answer_with_a_nul")

    def test_table_of_megabytes(self):
        self.run_case("table_of_megabytes")

    def test_table_that_never_ends(self):
        self.run_case("table_that_never_ends")


if __name__ == "__main__":
    unittest.main()
