#!/usr/bin/python3
"""The simulated hybrid inverter, byte by byte from a client on the linked
pseudo-terminal: its register blocks, block writes checked for their
register count and block checksum, the device clock a clock write sets,
and battery modules that fall silent for one half of their registers."""
import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import rtu  # noqa: E402
from simctl import PLANTSIM, PYTHON  # noqa: E402
from test_coordinator import coordinator, read  # noqa: E402
from test_plantsim import SimCase, req  # noqa: E402

H = "00000C0312345678"   # characters 7 and 8: model 3


def words(answer):
    return [answer[3 + 2 * k] << 8 | answer[4 + 2 * k] for k in range(answer[2] // 2)]


def block_write(addr, start, regs, covered):
    """A 0x10 frame of regs whose last register is the checksum of the first
    covered registers (the two CRC bytes in the order they are sent)."""
    data = b"".join(bytes((r >> 8, r & 0xFF)) for r in regs[:-1])
    crc = rtu.crc16(data[:2 * covered])
    data += bytes((crc & 0xFF, crc >> 8))
    return req(addr, 0x10, start >> 8, start & 0xFF, 0, len(regs), 2 * len(regs), *data)


def echo(frame):
    return req(*frame[:6])


def clock_regs(y, mo, d, h, mi, s):
    return [s, mi, h, d, mo, y] + [0] * 9 + [0]


class Blocks(SimCase):
    def test_read_blocks(self):
        sim = self.start(coordinator(2, [{
            "serial": H, "kind": "hybrid", "address": 2, "clock": "2024-03-05 08:09:10",
            "id": {"HW_Ver": 0x21, "Grid_Voltage": 4},
            "rt": {"Load Power": -200, "Grid Current": 0xFF38, "PBat": -1,
                   "DD_Error_COD2_Record": 0x0010},
            "bms": {"Cycle Count": 500},
            "modules": {"16": list(range(100, 156))}}]))
        fd = self.open_port(sim)
        ident = words(self.ask(fd, read(2, 0x0001, 14), 33))
        # Grid voltage code, HW_Ver and Model (serial characters 7-8) in one
        # register, SN Hi/Lo from the serial, ..., the device code at 0x0008.
        self.assertEqual(ident[:4], [4, 0x2103, 0x1234, 0x5678])
        self.assertGreater(ident[7], 9)
        self.assertEqual(ident[11], 0)                      # 0x000C: not a field
        self.assertEqual(self.ask(fd, read(2, 0x0008, 1), 7), req(2, 3, 2, 0x01, 0x10))
        self.assertEqual(words(self.ask(fd, read(2, 0x0040, 6), 17)), [10, 9, 8, 5, 3, 2024])
        rt = words(self.ask(fd, read(2, 0x00B0, 48), 101))
        # Signed values as their two's complement; 0xFF38 elsewhere as it is.
        self.assertEqual([rt[12], rt[14], rt[47]], [0xFF38, 0xFF38, 0xFFFF])
        self.assertEqual(words(self.ask(fd, read(2, 0x00F0, 2), 9)), [0, 0x0010])
        self.assertEqual(words(self.ask(fd, read(2, 0x0200, 12), 29))[4], 500)
        self.assertEqual(len(words(self.ask(fd, read(2, 0x0090, 15), 35))), 15)
        self.assertEqual(len(words(self.ask(fd, read(2, 0x00A0, 7), 19))), 7)
        cases = [
            ("module 1, first half", 0x0238, None),
            ("module 16, last half", 0x059C, list(range(128, 156))),
        ]
        for name, start, want in cases:
            with self.subTest(name):
                got = words(self.ask(fd, read(2, start, 28), 61))
                self.assertEqual(len(got), 28)
                if want:
                    self.assertEqual(got, want)
        # The micro-inverter power block does not exist here.
        self.assertEqual(self.ask(fd, read(2, 0x0200, 33), 5), req(2, 0x83, 2))


class Writes(SimCase):
    def setUp(self):
        super().setUp()
        self.sim = self.start(coordinator(2, [{
            "serial": H, "kind": "hybrid", "address": 3, "clock": "2024-01-01 00:00:00"}]))
        self.fd = self.open_port(self.sim)

    def test_blocks_taken_only_whole_and_checked(self):
        rs = list(range(1, 16)) + [0]
        rrs = [1, 30, 28, 15, 215, 3, 40] + [0] * 8 + [0]
        ident = [2, 0x1203, 0x1234, 0x5678, 2022, 1, 2, 0x0110, 5, 6, 7, 0, 1, 2, 0]
        good = [
            ("settings", 0x0090, rs, 15),
            ("charge settings", 0x00A0, rrs, 5),
            ("identification", 0x0001, ident, 10),
        ]
        for name, start, regs, covered in good:
            with self.subTest(name):
                frame = block_write(3, start, regs, covered)
                self.assertEqual(self.ask(self.fd, frame, 8), echo(frame))
                n = len(regs) - 1
                got = words(self.ask(self.fd, read(3, start, n), 5 + 2 * n))
                self.assertEqual(got, regs[:n])
        clock = clock_regs(2024, 3, 5, 10, 15, 2)
        spoilt = block_write(3, 0x0040, clock, 6)
        spoilt = rtu.with_crc(spoilt[:-4] + bytes((spoilt[-4] ^ 1, spoilt[-3])))
        refused = [
            ("checksum over one register too many", block_write(3, 0x00A0, rrs, 6), 3),
            ("bad checksum", spoilt, 3),
            ("clock of 15 registers", block_write(3, 0x0040, clock[:-2] + [0], 6), 3),
            ("not a block start", block_write(3, 0x0041, clock, 6), 2),
            ("no such date", block_write(3, 0x0040, clock_regs(2024, 2, 30, 1, 2, 3), 6), 3),
        ]
        for name, frame, code in refused:
            with self.subTest(name):
                self.assertEqual(self.ask(self.fd, frame, 5), req(3, 0x90, code))
        self.assertEqual(words(self.ask(self.fd, read(3, 0x0040, 6), 17)), [0, 0, 0, 1, 1, 2024])
        self.assertEqual([f["refused"] for f in self.sim.frames(dir="tx") if "refused" in f],
                         [3, 3, 3, 2, 3])
        # The writes taken, as the device holds them: every register of the
        # frame, the block checksum last.
        taken = []
        for _, start, regs, covered in good:
            frame = block_write(3, start, regs, covered)
            taken.append({"start": start, "registers": regs[:-1] + [frame[-4] << 8 | frame[-3]]})
        self.assertEqual([f["written"] for f in self.sim.frames(dir="tx") if "written" in f], taken)

    def test_clock_write_sets_the_device_clock(self):
        frame = block_write(3, 0x0040, clock_regs(2024, 3, 5, 23, 59, 58), 6)
        self.assertEqual(self.ask(self.fd, frame, 8), echo(frame))
        self.assertEqual(words(self.ask(self.fd, read(3, 0x0040, 6), 17)), [58, 59, 23, 5, 3, 2024])

    def test_a_running_clock(self):
        sim = self.start(coordinator(2, [{
            "serial": H, "kind": "hybrid", "address": 4, "clock": "2024-03-05 23:59:59",
            "clock_runs": True}]))
        fd = self.open_port(sim)
        time.sleep(1.2)
        self.assertEqual(words(self.ask(fd, read(4, 0x0040, 6), 17)), [0, 0, 0, 6, 3, 2024])


class BatteryModules(SimCase):
    def test_silent_halves(self):
        sim = self.start(coordinator(2, [{
            "serial": H, "kind": "hybrid", "address": 5,
            "bms_silent": [{"modules": [1, 7, 16], "half": "first"},
                           {"modules": [2], "half": "last", "to": 1},
                           {"half": "both", "while_file": "battery-off"}]}]))
        fd = self.open_port(sim)

        def answered(module, half):
            start = 0x0238 + 56 * (module - 1) + 28 * half
            return len(self.ask(fd, read(5, start, 28), 61, 0.3)) == 61

        cases = [
            ("module 1 first half", 1, 0, False), ("module 1 last half", 1, 1, True),
            ("module 7 first half", 7, 0, False), ("module 16 first half", 16, 0, False),
            ("module 16 last half", 16, 1, True), ("module 2 last half, once", 2, 1, False),
            ("module 2 last half, again", 2, 1, True), ("module 3", 3, 0, True),
        ]
        for name, module, half, want in cases:
            with self.subTest(name):
                self.assertEqual(answered(module, half), want)
        sim.flag("battery-off")
        self.assertEqual([answered(m, h) for m in (3, 12) for h in (0, 1)], [False] * 4)
        # A read that is not one half of a module is answered as usual.
        self.assertEqual(len(self.ask(fd, read(5, 0x0240, 4), 13)), 13)
        sim.flag("battery-off", False)
        self.assertTrue(answered(3, 1))


class BadHybridScenarios(unittest.TestCase):
    def test_refused(self):
        import shutil
        import tempfile
        root = tempfile.mkdtemp(prefix="plantsim-test-")
        self.addCleanup(shutil.rmtree, root, True)

        def hybrid(**extra):
            return coordinator(2, [dict({"serial": H, "kind": "hybrid"}, **extra)])

        cases = [
            ("unknown field", hybrid(rt={"Load Watts": 1}), "Load Watts"),
            ("model is one byte", hybrid(id={"Model": 256}), "one byte"),
            ("bad clock", hybrid(clock="yesterday"), "clock"),
            ("module 17", hybrid(bms_silent=[{"modules": [17]}]), "modules"),
            ("half", hybrid(bms_silent=[{"half": "middle"}]), "half"),
            ("short module", hybrid(modules={"3": [1, 2]}), "56 register values"),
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
