#!/usr/bin/python3
"""The coordinator protocol of the simulator, byte by byte from a client on
the linked pseudo-terminal: generation-2 discovery sweeps with collisions,
allocation and removal, register reads; generation-3 white list, status,
re-registration and serial-addressed reads; fault windows and devices that
appear during the run."""
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import rtu  # noqa: E402
from simctl import PLANTSIM, PYTHON  # noqa: E402
from test_plantsim import SimCase, read_window, req  # noqa: E402

A, B, C = "0000000112345678", "0000000312340001", "00000001ABCDEF02"


def sn(text):
    return bytes.fromhex(text)


# Requests exactly as the daemon builds them.
def sync(slots):
    return req(0, 0x00, 0x00, 0x05, 0x00, slots)


OFFLINE = req(0, 0x00, 0x00, 0x00, 0x00, 0x04)


def alloc(serial, addr):
    return req(0x00, 0xFF, 0x00, 0x01, 0x00, 0x05, 0x0A, *sn(serial), addr, addr)


def removal(addr):
    return req(addr, 0xFE, 0x00, 0x02, 0x00, 0x00)


def read(addr, reg, count):
    return req(addr, 0x03, reg >> 8, reg & 0xFF, count >> 8, count & 0xFF)


def v3(fc, *body):
    """Coordinator command: 01, code, total length, body, CRC."""
    return req(0x01, fc, len(body) + 5, *body)


def v3_read(serial, reg, count, fc=0x33):
    return v3(fc, *sn(serial)[3:], reg >> 8, reg & 0xFF, count >> 8, count & 0xFF)


def announcement(serial):
    return req(0, 0, 8, *sn(serial))


def v3_answer(fc, header, data):
    return rtu.with_crc(bytes((1, fc, 11 + len(data))) + bytes(header) + bytes(data))


def coordinator(generation, devices, **extra):
    port = {"protocol": "coordinator", "generation": generation, "devices": devices}
    port.update(extra)
    return {"ports": {"1": port}}


class Sweep(SimCase):
    """Generation 2: slot 0 is the sync query's own answer, offline query k
    after it is slot k, and nothing comes after slot N - 1."""

    def setUp(self):
        super().setUp()
        self.sim = self.start(coordinator(2, [
            {"serial": A, "slot": 0},
            {"serial": B, "slot": {"20": 5, "40": 7}},
            {"serial": C, "slot": {"20": 5, "40": 33}},
        ]))
        self.fd = self.open_port(self.sim)

    def sweep(self, slots, queries):
        """The bytes answered to the sync query and to each offline query."""
        out = [self.ask(self.fd, sync(slots), 13, 0.2)]
        for _ in range(queries):
            out.append(self.ask(self.fd, OFFLINE, 13, 0.15))
        return out

    def test_collision_then_a_wider_sweep(self):
        got = self.sweep(20, 21)
        overlay = bytes(x | y for x, y in zip(announcement(B), announcement(C)))
        want = [b""] * 22
        want[0] = announcement(A)
        want[5] = overlay
        self.assertEqual(got, want)
        self.assertFalse(rtu.crc_ok(got[5]))
        log = [f for f in self.sim.frames(dir="tx")]
        self.assertEqual([(f["slot"], f["announce"], f.get("collision", False)) for f in log],
                         [(0, [A], False), (5, [B, C], True)])

        # A takes address 1 and is quiet from then on; B and C part at 40 slots.
        self.assertEqual(self.ask(self.fd, alloc(A, 1), 8), req(0x00, 0xFF, 0x00, 0x01, 0x01, 0x06))
        got = self.sweep(40, 40)
        want = [b""] * 41
        want[7] = announcement(B)
        want[33] = announcement(C)
        self.assertEqual(got, want)

    def test_allocation_read_and_removal(self):
        ack = req(0x00, 0xFF, 0x00, 0x01, 0x01, 0x06)
        cases = [
            ("unknown serial", alloc("FFFFFFFFFFFFFFFF", 4), b""),
            ("address bytes differ", req(0x00, 0xFF, 0x00, 0x01, 0x00, 0x05, 0x0A, *sn(B), 4, 5), b""),
            ("B takes 4", alloc(B, 4), ack),
            ("read at 4", read(4, 0x0008, 1), req(4, 3, 2, 0, 2)),
            ("nobody at 5", read(5, 0x0008, 1), b""),
            ("removal at 4: no answer", removal(4), b""),
            ("read at 4 after removal", read(4, 0x0008, 1), b""),
            ("B takes 5", alloc(B, 5), ack),
            ("C takes 6", alloc(C, 6), ack),
            ("read at 5", read(5, 0x0008, 1), req(5, 3, 2, 0, 2)),
            ("removal to all: no answer", removal(0), b""),
            ("read at 6 after it", read(6, 0x0008, 1), b""),
        ]
        for name, request, answer in cases:
            with self.subTest(name):
                self.assertEqual(self.ask(self.fd, request, len(answer) or 8, 0.4), answer)
        # Removed devices announce again, registered ones do not.
        self.assertEqual(self.ask(self.fd, alloc(A, 1), 8), ack)
        got = self.sweep(20, 5)
        self.assertEqual(got[5], bytes(x | y for x, y in zip(announcement(B), announcement(C))))
        self.assertEqual(got[0], b"")

    def test_offline_query_without_a_sweep_and_past_its_end(self):
        self.assertEqual(self.ask(self.fd, OFFLINE, 13, 0.3), b"")
        # Without a slot for this count a device takes its serial modulo the
        # count: B 0x...312340001 mod 5 = 4, C 0x...1ABCDEF02 mod 5 = 3.
        got = self.sweep(5, 6)
        self.assertEqual(got, [announcement(A), b"", b"", announcement(C), announcement(B), b"", b""])
        # A sync query with other parameter bytes is not a sweep start.
        self.assertEqual(self.ask(self.fd, req(0, 0, 0, 5, 1, 20), 13, 0.3), b"")


class Registers(SimCase):
    """Generation 2 micro-inverter maps: identification block, power block,
    device code; defaults follow the serial, scenario values by label."""

    def test_blocks(self):
        sim = self.start(coordinator(2, [
            {"serial": A, "address": 1},
            {"serial": B, "address": 2, "id": {"FW VER": 0x0203, "Device": 7},
             "power": {"Temperature": -15, "Error_Code1": 0x6000, "Ch2_Ppv": 99},
             "holding": {"0x0206": 5}},
        ]))
        fd = self.open_port(sim)
        ident_a = self.ask(fd, read(1, 0x0001, 10), 25)
        self.assertTrue(rtu.crc_ok(ident_a))
        words = [ident_a[3 + 2 * k] << 8 | ident_a[4 + 2 * k] for k in range(10)]
        # Customer, Model (from serial characters 5-8), SN Hi/Lo (last four serial bytes),
        # year, month, day, device code (one channel), unused, firmware.
        self.assertEqual(words, [1, 1, 0x1234, 0x5678, 2023, 6, 15, 1, 0, 0x0105])

        power_b = self.ask(fd, read(2, 0x0200, 0x21), 71)
        self.assertEqual(power_b[:3], bytes((2, 3, 66)))
        self.assertTrue(rtu.crc_ok(power_b))
        word = lambda reg: power_b[3 + 2 * (reg - 0x200)] << 8 | power_b[4 + 2 * (reg - 0x200)]  # noqa: E731
        self.assertEqual([word(0x200), word(0x218), word(0x220), word(0x206), word(0x20E)],
                         [0xFFF1, 0x6000, 99, 5, 1450])
        self.assertEqual(self.ask(fd, read(2, 0x0008, 1), 7), req(2, 3, 2, 0, 7))
        self.assertEqual(self.ask(fd, read(2, 0x000A, 1), 7), req(2, 3, 2, 2, 3))
        cases = [
            ("register outside the maps", read(1, 0x0100, 1), req(1, 0x83, 2)),
            ("block running past the power block", read(1, 0x0210, 0x20), req(1, 0x83, 2)),
            ("input registers", req(1, 4, 0, 1, 0, 1), req(1, 0x84, 1)),
        ]
        for name, request, answer in cases:
            with self.subTest(name):
                self.assertEqual(self.ask(fd, request, len(answer)), answer)


SERIALS = ["00000001%08X" % (0x10000000 + 17 * k) for k in range(25)]


class Generation3(SimCase):
    def setUp(self):
        super().setUp()
        self.sim = self.start(coordinator(3, [
            {"serial": SERIALS[0], "faults": [{"kind": "silent", "function": 0x33, "to": 1}]},
            {"serial": SERIALS[1], "id": {"FW VER": 0x0300}},
            {"serial": "00000003AAAAAAAA"},          # not on the coordinator's list
        ], coordinator={"white_list": SERIALS, "busy": [{"to": 2}]}))
        self.fd = self.open_port(self.sim)

    def test_count_and_pages(self):
        total = sum(sum(sn(s)) for s in SERIALS)
        self.assertEqual(self.ask(self.fd, v3(0x30, *bytes(8), 0x02), 15),
                         v3_answer(0x30, bytes(6), (0, 25, total >> 8, total & 0xFF)))
        for start, n in ((0, 10), (10, 10), (20, 5)):
            with self.subTest(start=start):
                page = self.ask(self.fd, v3(0x31, *bytes(5), 0, start, 0, n), 8 * n + 11)
                self.assertEqual(page, v3_answer(0x31, bytes(6),
                                                 b"".join(sn(s) for s in SERIALS[start:start + n])))
        self.assertEqual([f["page"] for f in self.sim.frames(dir="tx") if "page" in f],
                         [[0, 10], [10, 10], [20, 5]])

    def test_white_list_changes(self):
        ack = lambda fc: v3_answer(fc, bytes(6), (0, 0, 1))  # noqa: E731
        extra = ["00000001FFFF0000", "00000001FFFF0001"]
        add = v3(0x42, *bytes(7), 0, 2, 16, *sn(extra[0]), *sn(extra[1]))
        delete = v3(0x43, *bytes(7), 0, 1, 8, *sn(SERIALS[3]))
        self.assertEqual(len(add), 31)
        count = lambda: self.ask(self.fd, v3(0x30, *bytes(8), 0x02), 15)[9:11]  # noqa: E731
        steps = [
            ("add two", add, ack(0x42), b"\x00\x1b"),
            ("add the same two again", add, ack(0x42), b"\x00\x1b"),
            ("delete one", delete, ack(0x43), b"\x00\x1a"),
            ("byte 12 not 8 N: ignored", v3(0x43, *bytes(7), 0, 1, 9, *sn(SERIALS[4])), b"", b"\x00\x1a"),
            ("clear", v3(0x40, *bytes(5), 0xFF, 0, 0, 0, 0), ack(0x40), b"\x00\x00"),
        ]
        for name, request, answer, after in steps:
            with self.subTest(name):
                self.assertEqual(self.ask(self.fd, request, len(answer) or 14, 0.5), answer)
                self.assertEqual(count(), after)
        # With the list empty the devices are no longer reachable.
        self.assertEqual(self.ask(self.fd, v3_read(SERIALS[1], 0x0001, 10), 31, 0.5), b"")

    def test_busy_for_the_first_two_status_queries(self):
        status = v3(0x32, *bytes(8), 0x05)
        got = [self.ask(self.fd, status, 21) for _ in range(3)]
        self.assertEqual([len(g) for g in got], [21, 21, 21])
        self.assertTrue(all(rtu.crc_ok(g) and g[:3] == b"\x01\x32\x15" for g in got))
        self.assertEqual([g[9] for g in got], [0x21, 0x21, 0x01])

    def test_reads_by_serial(self):
        tail = sn(SERIALS[1])[3:]
        ident = self.ask(self.fd, v3_read(SERIALS[1], 0x0001, 10), 31)
        self.assertEqual(ident[:9], bytes((1, 0x33, 31)) + tail + bytes((20,)))
        self.assertTrue(rtu.crc_ok(ident))
        self.assertEqual(ident[9 + 18:9 + 20], b"\x03\x00")         # FW VER
        power = self.ask(self.fd, v3_read(SERIALS[1], 0x0200, 0x21), 77)
        self.assertEqual((len(power), power[1], power[2]), (77, 0x33, 77))
        self.assertTrue(rtu.crc_ok(power))
        cases = [
            ("device silent to its first 0x33", v3_read(SERIALS[0], 0x0200, 0x21), 0),
            ("its 0x36 retry is answered as 0x33", v3_read(SERIALS[0], 0x0200, 0x21, 0x36), 77),
            ("serial on the list, no such device", v3_read(SERIALS[7], 0x0200, 0x21), 0),
            ("device not on the list", v3_read("00000003AAAAAAAA", 0x0200, 0x21), 0),
        ]
        for name, request, n in cases:
            with self.subTest(name):
                got = self.ask(self.fd, request, n or 77, 0.5)
                self.assertEqual(len(got), n)
                if n:
                    self.assertEqual(got[1], 0x33)

    def test_rejoin_and_reregister(self):
        tail = sn(SERIALS[1])[3:]
        rereg = lambda fc: v3(fc, *tail, 0xFF, 0xFF, 0, 0, 0)  # noqa: E731
        want_rereg = v3_answer(0x4B, tail + b"\x00", (0, 0, 1))
        cases = [
            ("re-register", rereg(0x4B), want_rereg),
            ("second attempt 0x4D answered as 0x4B", rereg(0x4D), want_rereg),
            ("rejoin the network", v3(0x4A, *bytes(5), 0xFF, 0xFF, 0, 0, 0),
             v3_answer(0x4A, bytes(6), (0, 0, 1))),
            # Length byte 15, a 14-byte frame: what the coordinator in use sends.
            ("run rejoin", v3(0x4E, *bytes(6), 0x01, 0, 0, 0),
             rtu.with_crc(bytes((1, 0x4E, 15)) + bytes(6) + bytes((0, 0, 1)))),
            ("re-register of a serial not on the list",
             v3(0x4B, *sn("00000003AAAAAAAA")[3:], 0xFF, 0xFF, 0, 0, 0), b""),
        ]
        for name, request, answer in cases:
            with self.subTest(name):
                self.assertEqual(self.ask(self.fd, request, len(answer) or 14, 0.5), answer)

    def test_length_byte_must_match_the_frame(self):
        good = v3(0x30, *bytes(8), 0x02)
        body = bytearray(good[:-2])
        body[2] = 15
        os.write(self.fd, rtu.with_crc(body))
        self.assertEqual(read_window(self.fd, 0.4), b"")


class ListJoins(SimCase):
    def test_a_serial_joins_the_list_on_its_flag_file(self):
        late = "00000001BBBBBBBB"
        sim = self.start(coordinator(3, [{"serial": s} for s in SERIALS[:2]] + [{"serial": late}],
                                     coordinator={"white_list": SERIALS[:2],
                                                  "joins": [{"serial": late, "while_file": "join"}]}))
        fd = self.open_port(sim)
        count = lambda: self.ask(fd, v3(0x30, *bytes(8), 0x02), 15)[9:11]  # noqa: E731
        self.assertEqual(count(), b"\x00\x02")
        sim.flag("join")
        self.assertEqual(count(), b"\x00\x03")
        sim.flag("join", False)     # joined for good
        self.assertEqual(count(), b"\x00\x03")
        page = self.ask(fd, v3(0x31, *bytes(5), 0, 2, 0, 1), 19)
        self.assertEqual(page, v3_answer(0x31, bytes(6), sn(late)))


class Generation2Coordinator(SimCase):
    def test_silent_to_the_count_query(self):
        sim = self.start(coordinator(2, [{"serial": A, "address": 1}]))
        fd = self.open_port(sim)
        # Nor to the white-list changes, the clear and the two rejoins.
        unknown = [v3(0x30, *bytes(8), 0x02),
                   v3(0x42, *bytes(7), 0, 1, 8, *sn(A)), v3(0x43, *bytes(7), 0, 1, 8, *sn(A)),
                   v3(0x40, *bytes(5), 0xFF, 0, 0, 0, 0), v3(0x4A, *bytes(5), 0xFF, 0xFF, 0, 0, 0),
                   v3(0x4E, *bytes(5), 0, 1, 0, 0, 0)]
        for frame in unknown:
            os.write(fd, frame)
            self.assertEqual(read_window(fd, 0.4), b"")
        self.assertEqual(self.ask(fd, read(1, 0x0008, 1), 7), req(1, 3, 2, 0, 1))
        self.assertEqual([f["hex"][:5] for f in sim.frames(dir="rx")],
                         ["01 30", "01 42", "01 43", "01 40", "01 4A", "01 4E", "01 03"])


class Faults(SimCase):
    def test_a_device_taken_off_the_plant(self):
        # A leaves while "off" exists; another device then takes its address.
        sim = self.start(coordinator(2, [{"serial": A, "address": 1, "leave_file": "off"},
                                         {"serial": B, "id": {"Device": 2}}]))
        fd = self.open_port(sim)
        self.assertEqual(self.ask(fd, read(1, 8, 1), 7, 0.4), req(1, 3, 2, 0, 1))
        sim.flag("off")
        self.assertEqual(self.ask(fd, read(1, 8, 1), 7, 0.4), b"")
        self.assertEqual(self.ask(fd, alloc(A, 1), 8, 0.4), b"")
        self.assertEqual(self.ask(fd, alloc(B, 1), 8, 0.4), req(0x00, 0xFF, 0x00, 0x01, 0x01, 0x06))
        self.assertEqual(self.ask(fd, read(1, 8, 1), 7, 0.4), req(1, 3, 2, 0, 2))

    def test_windows_and_appearing_devices(self):
        sim = self.start(coordinator(2, [
            {"serial": A, "address": 1, "faults": [{"kind": "silent", "while_file": "quiet"}]},
            {"serial": B, "address": 2, "faults": [{"kind": "bad_crc", "from": 2, "to": 2}]},
            {"serial": C, "slot": 1, "appear_after": 3},
            {"serial": "00000001000000AA", "slot": 2, "appear_file": "here"},
        ]))
        fd = self.open_port(sim)
        with self.subTest("silent while the flag file exists"):
            got = [self.ask(fd, read(1, 8, 1), 7, 0.4)]
            sim.flag("quiet")
            got.append(self.ask(fd, read(1, 8, 1), 7, 0.4))
            sim.flag("quiet", False)
            got.append(self.ask(fd, read(1, 8, 1), 7, 0.4))
            self.assertEqual(got, [req(1, 3, 2, 0, 1), b"", req(1, 3, 2, 0, 1)])
        with self.subTest("bad CRC for the second request only"):
            got = [self.ask(fd, read(2, 8, 1), 7) for _ in range(3)]
            self.assertEqual([rtu.crc_ok(g) for g in got], [True, False, True])
        with self.subTest("C appears after three frames, the other on its flag file"):
            # Six frames so far: C is there; the other is not until "here" exists.
            got = [self.ask(fd, sync(3), 13, 0.3)] + [self.ask(fd, OFFLINE, 13, 0.3) for _ in range(2)]
            self.assertEqual(got, [b"", announcement(C), b""])
            self.assertEqual(sim.frames(dir="rx")[6]["hex"], rtu.hexstr(sync(3)))
            sim.flag("here")
            got = [self.ask(fd, sync(3), 13, 0.3)] + [self.ask(fd, OFFLINE, 13, 0.3) for _ in range(2)]
            self.assertEqual(got, [b"", announcement(C), announcement("00000001000000AA")])

    def test_announcement_faults(self):
        sim = self.start(coordinator(2, [
            {"serial": A, "slot": 0, "faults": [{"kind": "bad_crc", "to": 1}]},
            {"serial": B, "slot": 1, "faults": [{"kind": "noise", "bytes": "FF", "function": 0}]},
            {"serial": C, "slot": 2, "faults": [{"kind": "silent", "function": 0xFF}]},
        ]))
        fd = self.open_port(sim)
        got = [self.ask(fd, sync(3), 14, 0.3)] + [self.ask(fd, OFFLINE, 14, 0.3) for _ in range(2)]
        self.assertEqual(got[0][:11], announcement(A)[:11])
        self.assertFalse(rtu.crc_ok(got[0]))
        self.assertEqual(got[1:], [b"\xff" + announcement(B), announcement(C)])
        # C heard no allocation: it stays unregistered and answers no read.
        os.write(fd, alloc(C, 3))
        self.assertEqual(read_window(fd, 0.4), b"")
        self.assertEqual(self.ask(fd, read(3, 8, 1), 7, 0.3), b"")


class BadScenarios(unittest.TestCase):
    def test_refused(self):
        import shutil
        import tempfile
        root = tempfile.mkdtemp(prefix="plantsim-test-")
        self.addCleanup(shutil.rmtree, root, True)
        cases = [
            ("generation 4", coordinator(4, []), "generation"),
            ("short serial", coordinator(2, [{"serial": "0123"}]), "16 hexadecimal"),
            ("serial twice", coordinator(2, [{"serial": A}, {"serial": A}]), "twice"),
            ("unknown kind", coordinator(2, [{"serial": A, "kind": "toaster"}]), "toaster"),
            ("unknown label", coordinator(2, [{"serial": A, "power": {"Ch3_Pac": 1}}]), "Ch3_Pac"),
            ("three channels", coordinator(2, [{"serial": A, "channels": 3}]), "channels"),
            ("bad busy window", coordinator(3, [], coordinator={"busy": [{"from_s": -1}]}), "from_s"),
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
