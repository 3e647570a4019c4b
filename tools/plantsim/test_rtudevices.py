#!/usr/bin/python3
"""The simulated CyberPower inverter and ADtek sensor, from a client on the
linked pseudo-terminal: their register maps built from labelled values, and
the faults that are limited to one register or answer as another slave."""
import json
import os
import subprocess
import sys
import tempfile
import shutil
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import rtu  # noqa: E402
from simctl import PLANTSIM, PYTHON  # noqa: E402
from test_plantsim import SimCase, modbus, read_window, req  # noqa: E402


def words(answer):
    return [answer[3 + 2 * k] << 8 | answer[4 + 2 * k] for k in range(answer[2] // 2)]


def read(addr, function, start, count):
    return req(addr, function, start >> 8, start & 0xFF, count >> 8, count & 0xFF)


CP = {"address": 2, "kind": "cyberpower", "serial": "CP1P-00012345",
      "power": {"Today kWh": 65552, "System Life kWh": 0xFFFFFFFF, "Input1 Volt": 3521,
                "AC Freq": 5998},
      "events": {"I_Event_1_Vendor": 0x0201, "I_Event_8_Vendor": 0x00C0}}
CP_FULL = {"address": 3, "kind": "cyberpower", "serial": "ABCDEFGHIJKLMNOP"}
CP_HEX = {"address": 4, "kind": "cyberpower", "serial_hex": "41" * 16}
AD = {"address": 5, "kind": "adtek", "temperature": 0x0123, "point": 4}
AD_HALF = {"address": 8, "kind": "adtek", "faults": [{"kind": "silent", "register": 8}]}
AD_OTHER = {"address": 6, "kind": "adtek", "faults": [{"kind": "other_address", "address": 1}]}
CP_EXC = {"address": 7, "kind": "cyberpower",
          "faults": [{"kind": "exception", "code": 2, "register": 0x10C6}]}


class Maps(SimCase):
    def setUp(self):
        super().setUp()
        self.sim = self.start({"ports": {"2": modbus(CP, CP_FULL, CP_HEX, AD, AD_OTHER, CP_EXC, AD_HALF)}})
        self.fd = self.open_port(self.sim, 2)

    def words(self, addr, function, start, count):
        answer = self.ask(self.fd, read(addr, function, start, count), 5 + 2 * count)
        self.assertTrue(rtu.crc_ok(answer), answer.hex())
        self.assertEqual(answer[:3], bytes((addr, function, 2 * count)))
        return words(answer)

    def test_cyberpower_serial(self):
        def text(ws):
            return b"".join(bytes((w >> 8, w & 0xFF)) for w in ws)
        cases = [
            ("short text, zero bytes after it", 2, b"CP1P-00012345\0\0\0"),
            ("16 characters, no zero byte", 3, b"ABCDEFGHIJKLMNOP"),
            ("bytes as given", 4, b"A" * 16),
        ]
        for name, addr, want in cases:
            with self.subTest(name):
                self.assertEqual(text(self.words(addr, 4, 0x1008, 8)), want)

    def test_cyberpower_power_and_events(self):
        power = self.words(2, 4, 0x1038, 52)
        self.assertEqual(power[0:2], [0x0010, 0x0001], "65552 Wh, low word first")
        self.assertEqual(power[4:6], [0xFFFF, 0xFFFF])
        self.assertEqual(power[0x28], 3521)
        self.assertEqual(power[0x33], 5998)
        self.assertEqual(power[0x2B], 3377, "a default where no value was given")
        self.assertEqual(power[2], 0x7E02, "filler of a register that carries no value")
        self.assertEqual(self.words(2, 4, 0x10C6, 8), [0x0201, 0, 0, 0, 0, 0, 0, 0x00C0])
        # Input registers only: the holding map is empty.
        self.assertEqual(self.ask(self.fd, read(2, 3, 0x1038, 1), 5), req(2, 0x83, 2))

    def test_adtek_registers(self):
        self.assertEqual(self.words(5, 3, 0x0000, 1), [0x0123])
        self.assertEqual(self.words(5, 3, 0x0008, 1), [4])
        self.assertEqual(self.words(8, 3, 0x0000, 1), [2345], "the default temperature")
        self.assertEqual(self.ask(self.fd, read(5, 3, 0x0001, 1), 5), req(5, 0x83, 2))

    def test_fault_limited_to_one_register(self):
        self.assertEqual(self.words(8, 3, 0x0000, 1), [2345])
        os.write(self.fd, read(8, 3, 0x0008, 1))
        self.assertEqual(read_window(self.fd, 0.5), b"")
        self.assertEqual(self.words(8, 3, 0x0000, 1), [2345], "register 0 still answers")

    def test_answer_from_another_slave(self):
        answer = self.ask(self.fd, read(6, 3, 0x0000, 1), 7)
        self.assertEqual(answer, req(1, 3, 2, 0x09, 0x29))
        self.assertEqual(self.sim.frames(dir="tx")[-1]["fault"], ["other_address"])

    def test_exception_for_one_block(self):
        self.assertEqual(self.ask(self.fd, read(7, 4, 0x10C6, 8), 5), req(7, 0x84, 2))
        self.assertEqual(len(self.words(7, 4, 0x1008, 8)), 8)


class BadScenarios(unittest.TestCase):
    def test_refused(self):
        root = tempfile.mkdtemp(prefix="plantsim-test-")
        self.addCleanup(shutil.rmtree, root, True)

        def dev(**extra):
            return {"ports": {"1": modbus(dict({"address": 1}, **extra))}}

        cases = [
            ("unknown kind", dev(kind="meter"), "meter"),
            ("unknown power label", dev(kind="cyberpower", power={"DC Volt": 1}), "DC Volt"),
            ("serial too long", dev(kind="cyberpower", serial="X" * 17), "16 characters"),
            ("serial bytes", dev(kind="cyberpower", serial_hex="00 11"), "16 bytes"),
            ("energy above 32 bits", dev(kind="cyberpower", power={"Today kWh": 1 << 32}), "32 bits"),
            ("event word above 16 bits", dev(kind="cyberpower",
                                             events={"I_Event_3_Vendor": 65536}), "16 bits"),
            ("negative temperature count", dev(kind="adtek", temperature=-1), "temperature"),
            ("other address", dev(faults=[{"kind": "other_address", "address": 300}]), "0..255"),
        ]
        path = os.path.join(root, "scenario.json")
        for name, scenario, message in cases:
            with self.subTest(name):
                with open(path, "w") as f:
                    json.dump(scenario, f)
                run = subprocess.run([PYTHON, PLANTSIM, path, "--root", root], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, timeout=20, text=True)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(message, run.stderr)


if __name__ == "__main__":
    unittest.main()
