#!/usr/bin/python3
"""The plant simulator: Modbus-RTU answers, faults, frame log and process
handling, seen from a client on the linked pseudo-terminal; and a check with
a third-party Modbus master (mbpoll)."""
import errno
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import rtu  # noqa: E402
from simctl import PlantSim, PLANTSIM, PYTHON  # noqa: E402


def req(*body):
    return rtu.with_crc(bytes(body))


def read_for(fd, n, timeout=3.0):
    """Up to n bytes, waiting at most timeout seconds for them."""
    import select
    got = b""
    deadline = time.monotonic() + timeout
    while len(got) < n:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        try:
            got += os.read(fd, n - len(got))
        except BlockingIOError:
            pass
    return got


def read_window(fd, seconds):
    """Everything that arrives within seconds."""
    return read_for(fd, 1 << 16, seconds)


class SimCase(unittest.TestCase):
    """A fresh sandbox root per test; simulator and port closed on cleanup."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="plantsim-test-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def start(self, scenario):
        sim = PlantSim(self.root, scenario)
        sim.start()
        self.addCleanup(sim.stop)
        return sim

    def open_port(self, sim, port=1):
        fd = os.open(sim.port_path(port), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        return fd

    def ask(self, fd, frame, n, timeout=3.0):
        os.write(fd, frame)
        return read_for(fd, n, timeout)


def modbus(*devices, **extra):
    port = {"protocol": "modbus", "devices": list(devices)}
    port.update(extra)
    return port


class Codec(unittest.TestCase):
    def test_crc_known_answers(self):
        self.assertEqual(req(0x01, 0x03, 0x00, 0x00, 0x00, 0x01)[-2:], bytes((0x84, 0x0A)))
        self.assertEqual(rtu.crc16(b"123456789"), 0x4B37)   # the CRC-16/MODBUS check value
        self.assertEqual(rtu.crc16(b"abc"), 0x5749)
        self.assertEqual(rtu.crc16(b""), 0xFFFF)
        self.assertTrue(rtu.crc_ok(bytes.fromhex("010302000239 85".replace(" ", ""))))

    def test_find_frame(self):
        read = req(1, 3, 0, 0, 0, 1)
        fixed = lambda buf, i: [8]              # noqa: E731
        unknown = lambda buf, i: None           # noqa: E731
        cases = [
            ("whole frame", read, fixed, (0, 8)),
            ("after noise", b"\xff\x00" + read, fixed, (2, 8)),
            ("not all there yet", read[:7], fixed, None),
            ("bad CRC", read[:-1] + bytes((read[-1] ^ 1,)), fixed, None),
            ("length unknown: every length is tried", b"\x55" + req(9, 0x42, 7), unknown, (1, 5)),
            ("too short to be a frame", b"\x01\x03\x00", unknown, None),
        ]
        for name, buf, lengths, want in cases:
            with self.subTest(name):
                self.assertEqual(rtu.find_frame(bytearray(buf), lengths), want)


DEV1 = {"address": 1, "holding": {"0": [2345, 7], "0x100": -2}, "input": {"0": 1, "5": 0xFFFF}}
DEV2 = {"address": 2, "holding": {"0": 42}}


class ModbusSlave(SimCase):
    def setUp(self):
        super().setUp()
        self.sim = self.start({"ports": {"1": modbus(DEV1, DEV2)}})
        self.fd = self.open_port(self.sim)

    def test_answers(self):
        cases = [
            ("holding registers", req(1, 3, 0, 0, 0, 2), req(1, 3, 4, 0x09, 0x29, 0, 7)),
            ("negative value as two's complement", req(1, 3, 1, 0, 0, 1), req(1, 3, 2, 0xFF, 0xFE)),
            ("input registers", req(1, 4, 0, 5, 0, 1), req(1, 4, 2, 0xFF, 0xFF)),
            ("second device", req(2, 3, 0, 0, 0, 1), req(2, 3, 2, 0, 42)),
            ("holding map is not the input map", req(1, 4, 0, 1, 0, 1), req(1, 0x84, 2)),
            ("range runs past the map", req(1, 3, 0, 1, 0, 2), req(1, 0x83, 2)),
            ("count 0", req(1, 3, 0, 0, 0, 0), req(1, 0x83, 3)),
            ("count above 125", req(1, 4, 0, 0, 0, 126), req(1, 0x84, 3)),
            ("unsupported function", req(1, 6, 0, 0, 0, 1), req(1, 0x86, 1)),
            ("write with a wrong byte count", req(1, 0x10, 0, 0, 0, 1, 4, 0, 1, 0, 2), req(1, 0x90, 3)),
            ("write to an unknown register", req(2, 0x10, 0, 1, 0, 1, 2, 0, 1), req(2, 0x90, 2)),
        ]
        for name, request, answer in cases:
            with self.subTest(name):
                self.assertEqual(self.ask(self.fd, request, len(answer)), answer)
        self.assertEqual(read_window(self.fd, 0.2), b"", "nothing after the answers")

    def test_silence(self):
        read = req(1, 3, 0, 0, 0, 1)
        cases = [
            ("address of no device", req(9, 3, 0, 0, 0, 1)),
            ("bad CRC", read[:-1] + bytes((read[-1] ^ 0x40,))),
            ("broadcast write", req(0, 0x10, 0, 0, 0, 1, 2, 0x12, 0x34)),
        ]
        for name, request in cases:
            with self.subTest(name):
                os.write(self.fd, request)
                self.assertEqual(read_window(self.fd, 0.5), b"")
        # The broadcast reached device 1 all the same.
        self.assertEqual(self.ask(self.fd, read, 7), req(1, 3, 2, 0x12, 0x34))
        noise = [f["hex"] for f in self.sim.frames(dir="rx-noise")]
        self.assertEqual(noise, [rtu.hexstr(cases[1][1])])

    def test_write_then_read_back(self):
        write = req(1, 0x10, 0, 0, 0, 2, 4, 0x12, 0x34, 0xAB, 0xCD)
        self.assertEqual(self.ask(self.fd, write, 8), req(1, 0x10, 0, 0, 0, 2))
        self.assertEqual(self.ask(self.fd, req(1, 3, 0, 0, 0, 2), 9),
                         req(1, 3, 4, 0x12, 0x34, 0xAB, 0xCD))

    def test_frames_found_in_the_stream(self):
        read = req(1, 3, 0, 0, 0, 1)
        answer = req(1, 3, 2, 0x09, 0x29)
        with self.subTest("garbage before the request"):
            self.assertEqual(self.ask(self.fd, b"\x01\x03\x77" + read, 7), answer)
        with self.subTest("a long run of garbage before the request"):
            self.assertEqual(self.ask(self.fd, bytes(range(256)) * 2 + read, 7), answer)
        with self.subTest("request in two writes"):
            os.write(self.fd, read[:3])
            time.sleep(0.05)
            self.assertEqual(self.ask(self.fd, read[3:], 7), answer)
        with self.subTest("two requests in one write"):
            self.assertEqual(self.ask(self.fd, read + req(2, 3, 0, 0, 0, 1), 14),
                             answer + req(2, 3, 2, 0, 42))

    def test_frame_log(self):
        read = req(1, 3, 0, 0, 0, 1)
        self.ask(self.fd, read, 7)
        os.write(self.fd, b"\xde\xad")   # stays unframed until the line falls quiet
        deadline = time.monotonic() + 3
        while not self.sim.frames(dir="rx-noise") and time.monotonic() < deadline:
            time.sleep(0.05)
        log = self.sim.frames()
        self.assertEqual([(f["port"], f["dir"], f["hex"]) for f in log], [
            (1, "rx", "01 03 00 00 00 01 84 0A"),
            (1, "tx", "01 03 02 09 29 7F CA"),
            (1, "rx-noise", "DE AD"),
        ])
        self.assertTrue(all(isinstance(f["t"], float) for f in log))
        self.assertLessEqual(log[0]["t"], log[1]["t"])

    def test_port_closed_and_opened_again(self):
        # The daemon opening and closing its side must not stop the simulator.
        for _ in range(2):
            fd = os.open(self.sim.port_path(1), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            os.close(fd)
        time.sleep(0.2)
        self.assertEqual(self.ask(self.fd, req(2, 3, 0, 0, 0, 1), 7), req(2, 3, 2, 0, 42))


class Faults(SimCase):
    READ = (3, 0, 0, 0, 1)

    def answer(self, addr):
        return req(addr, 3, 2, 0, addr)

    def setUp(self):
        super().setUp()

        def dev(addr, *faults):
            return {"address": addr, "holding": {"0": addr}, "input": {"0": addr}, "faults": list(faults)}

        self.sim = self.start({"ports": {"1": modbus(
            dev(1, {"kind": "silent", "to": 2}),
            dev(2, {"kind": "noise", "bytes": "FF 00 AA"}),
            dev(3, {"kind": "noise", "count": 5}),
            dev(4, {"kind": "bad_crc"}),
            dev(5, {"kind": "delay", "ms": 800}),
            dev(6, {"kind": "split", "at": 3, "pause_ms": 800}),
            dev(7, {"kind": "exception", "code": 6, "from": 2, "to": 2}),
            dev(8, {"kind": "silent", "function": 4}),
            dev(9, {"kind": "silent", "from": 2}),
        )}})
        self.fd = self.open_port(self.sim)

    def request(self, addr, function=3):
        return req(addr, function, 0, 0, 0, 1)

    def test_silent_for_some_requests(self):
        cases = [  # (device, answers to its requests 1, 2, 3 in turn)
            ("silent for the first two", 1, [False, False, True]),
            ("silent from the second on", 9, [True, False, False]),
        ]
        for name, addr, answered in cases:
            with self.subTest(name):
                got = []
                for a in answered:
                    os.write(self.fd, self.request(addr))
                    got.append(read_for(self.fd, 7, 3.0) if a else read_window(self.fd, 0.5))
                self.assertEqual(got, [self.answer(addr) if a else b"" for a in answered])
        self.assertEqual(len(self.sim.frames(dir="tx")), 2)
        self.assertEqual(len(self.sim.frames(dir="rx")), 6)

    def test_silent_for_one_function(self):
        self.assertEqual(self.ask(self.fd, self.request(8, 3), 7), self.answer(8))
        os.write(self.fd, self.request(8, 4))
        self.assertEqual(read_window(self.fd, 0.5), b"")

    def test_noise_before_the_answer(self):
        self.assertEqual(self.ask(self.fd, self.request(2), 10), b"\xff\x00\xaa" + self.answer(2))
        got = self.ask(self.fd, self.request(3), 12)
        self.assertEqual(got[5:], self.answer(3))
        self.assertEqual([f["hex"] for f in self.sim.frames(dir="tx-noise")],
                         ["FF 00 AA", rtu.hexstr(got[:5])])

    def test_bad_crc(self):
        got = self.ask(self.fd, self.request(4), 7)
        self.assertEqual(got[:5], self.answer(4)[:5])
        self.assertFalse(rtu.crc_ok(got))

    def test_late_answer(self):
        os.write(self.fd, self.request(5))
        self.assertEqual(read_window(self.fd, 0.3), b"")
        self.assertEqual(read_for(self.fd, 7, 5.0), self.answer(5))

    def test_split_answer(self):
        os.write(self.fd, self.request(6))
        first = read_for(self.fd, 1, 3.0)
        first += read_window(self.fd, 0.2)   # what came before the pause
        self.assertEqual(first, self.answer(6)[:3])
        self.assertEqual(first + read_for(self.fd, 4, 3.0), self.answer(6))
        parts = [(f["hex"], f["part"]) for f in self.sim.frames(dir="tx")]
        self.assertEqual(parts, [(rtu.hexstr(self.answer(6)[:3]), [1, 2]),
                                 (rtu.hexstr(self.answer(6)[3:]), [2, 2])])

    def test_exception_for_one_request(self):
        got = [self.ask(self.fd, self.request(7), 7 if k != 1 else 5) for k in range(3)]
        self.assertEqual(got, [self.answer(7), req(7, 0x83, 6), self.answer(7)])


def wait_until(test, timeout=3.0):
    deadline = time.monotonic() + timeout
    while not test():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


class LineSpeed(SimCase):
    def test_bits_per_byte(self):
        import line
        for fmt, bits in (("8N1", 10), ("7E1", 10), ("8E1", 11), ("8O2", 12), ("5N2", 8)):
            with self.subTest(fmt):
                self.assertEqual(line.format_bits(fmt), bits)
        for bad in ("8X1", "9N1", "8N3", "8n1", "", None):
            with self.subTest(bad):
                with self.assertRaises(ValueError):
                    line.format_bits(bad)

    def test_bytes_crossed_by_a_time(self):
        import line
        cases = [  # start, byte time, now, count -> bytes that have crossed
            (10.0, 0.001, 9.0, 5, 0), (10.0, 0.001, 10.0, 5, 0), (10.0, 0.001, 10.0025, 5, 2),
            (10.0, 0.001, 10.003, 5, 3), (10.0, 0.001, 11.0, 5, 5), (10.0, 0.0, 10.0, 5, 5),
            (10.0, 0.0, 9.9, 5, 0)]
        for start, bt, now, count, want in cases:
            with self.subTest(now=now, bt=bt):
                self.assertEqual(line.crossed(start, bt, now, count), want)

    def test_answer_paced_at_the_ports_speed(self):
        # 1200 8N1: 8.33 ms a byte; the speed is the one set on the port.
        sim = self.start({"ports": {"1": modbus(DEV1, line_speed={"turnaround_ms": 40})}})
        fd = self.open_port(sim)
        attrs = termios.tcgetattr(fd)
        attrs[4] = attrs[5] = termios.B1200
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        byte = 10 / 1200.0
        request = req(1, 3, 0, 0, 0, 1)
        sent = time.monotonic()
        os.write(fd, request)
        arrivals = []
        got = b""
        import select
        while len(got) < 7 and select.select([fd], [], [], 3.0)[0]:
            try:
                got += os.read(fd, 7 - len(got))
            except BlockingIOError:
                continue
            arrivals.append(time.monotonic())
        self.assertEqual(got, req(1, 3, 2, 0x09, 0x29))
        # Never sooner than the line allows: the request's bytes, the
        # turnaround, and the answer's bytes one after the other.
        self.assertGreaterEqual(arrivals[0] - sent, 8 * byte + 0.040 + byte - 0.002)
        self.assertGreaterEqual(arrivals[-1] - sent, 15 * byte + 0.040 - 0.002)
        self.assertGreater(len(arrivals), 1, "the answer came in one piece")
        tx = sim.frames(dir="tx")
        self.assertEqual(len(tx), 1)
        self.assertAlmostEqual(tx[0]["wire_ms"], 7 * byte * 1000, places=2)

    def test_given_format_and_back_to_back_answers(self):
        # 2400 8E1 given in the scenario: 4.58 ms a byte, whatever the pty says.
        sim = self.start({"ports": {"1": modbus(DEV1, DEV2, line_speed={
            "baud": 2400, "format": "8E1"})}})
        fd = self.open_port(sim)
        byte = 11 / 2400.0
        sent = time.monotonic()
        os.write(fd, req(1, 3, 0, 0, 0, 1) + req(2, 3, 0, 0, 0, 1))
        got = read_for(fd, 14, 3.0)
        done = time.monotonic()
        self.assertEqual(got, req(1, 3, 2, 0x09, 0x29) + req(2, 3, 2, 0, 42))
        # Both requests heard once all 16 bytes are in; the answers share the line.
        self.assertGreaterEqual(done - sent, (16 + 14) * byte - 0.002)
        tx = sim.frames(dir="tx")
        self.assertEqual([round(f["wire_ms"], 2) for f in tx], [round(7 * byte * 1000, 2)] * 2)
        self.assertGreaterEqual(tx[1]["t"] - tx[0]["t"], 7 * byte - 0.002)


class Unplug(SimCase):
    """The adapter pulled out and plugged in again while the flag file
    "adapter-out" comes and goes."""

    def setUp(self):
        super().setUp()
        self.sim = self.start({"ports": {"1": modbus(DEV2, unplug_file="adapter-out")}})
        self.link = self.sim.port_path(1)

    def test_pulled_line_hangs_up_and_comes_back_under_its_name(self):
        import select
        fd = self.open_port(self.sim)
        read = req(2, 3, 0, 0, 0, 1)
        self.assertEqual(self.ask(fd, read, 7), req(2, 3, 2, 0, 42))
        first_pts = os.readlink(self.link)

        self.sim.flag("adapter-out")
        self.assertTrue(wait_until(lambda: not os.path.lexists(self.link)))
        # What a daemon holding the old line sees: hang-up, end of file, EIO.
        events = select.poll()
        events.register(fd, select.POLLIN)
        self.assertTrue(events.poll(1000)[0][1] & select.POLLHUP)
        self.assertEqual(os.read(fd, 16), b"")
        with self.assertRaises(OSError) as failed:
            os.write(fd, read)
        self.assertEqual(failed.exception.errno, errno.EIO)

        self.sim.flag("adapter-out", False)
        self.assertTrue(wait_until(lambda: os.path.exists(self.link)))
        self.assertNotEqual(os.readlink(self.link), first_pts)   # a new line
        fd2 = self.open_port(self.sim)
        self.assertEqual(self.ask(fd2, read, 7), req(2, 3, 2, 0, 42))
        self.assertEqual(os.read(fd, 16), b"")                   # the old one stays dead
        self.assertEqual([f["dir"] for f in self.sim.frames()],
                         ["rx", "tx", "unplug", "plug", "rx", "tx"])

    def test_out_at_start_means_no_line_until_plugged(self):
        self.sim.stop()
        self.sim.flag("adapter-out")
        sim = self.start(self.sim.scenario)
        self.assertFalse(os.path.lexists(self.link))
        sim.flag("adapter-out", False)
        self.assertTrue(wait_until(lambda: os.path.exists(self.link)))
        fd = self.open_port(sim)
        self.assertEqual(self.ask(fd, req(2, 3, 0, 0, 0, 1), 7), req(2, 3, 2, 0, 42))


class Process(unittest.TestCase):
    SCENARIO = {"ports": {"1": modbus(DEV2), "3": modbus(DEV1)}}

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="plantsim-test-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def test_stop_signals_remove_the_links(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                sim = PlantSim(self.root, self.SCENARIO)
                sim.start()
                try:
                    self.assertEqual(sorted(os.listdir(os.path.join(self.root, "dev"))),
                                     ["ttyUSB0", "ttyUSB2"])
                    self.assertTrue(os.readlink(sim.port_path(1)).startswith("/dev/pts/"))
                finally:
                    rc = sim.stop(sig)
                self.assertEqual(rc, 0, sim.stderr())
                self.assertEqual(os.listdir(os.path.join(self.root, "dev")), [])

    def test_each_port_plays_its_own_devices(self):
        with PlantSim(self.root, self.SCENARIO) as sim:
            fds = [os.open(sim.port_path(n), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK) for n in (1, 3)]
            try:
                for fd in fds:
                    termios.tcflush(fd, termios.TCIOFLUSH)
                    os.write(fd, req(2, 3, 0, 0, 0, 1) + req(1, 3, 0, 0, 0, 1))
                got = [read_for(fd, 14, 3.0) for fd in fds]
            finally:
                for fd in fds:
                    os.close(fd)
        self.assertEqual(got, [req(2, 3, 2, 0, 42), req(1, 3, 2, 0x09, 0x29)])
        self.assertEqual(sorted({(f["port"], f["dir"]) for f in sim.frames()}),
                         [(1, "rx"), (1, "tx"), (3, "rx"), (3, "tx")])

    def test_stale_link_is_replaced(self):
        os.makedirs(os.path.join(self.root, "dev"))
        os.symlink("/nonexistent/pts/99", os.path.join(self.root, "dev", "ttyUSB0"))
        with PlantSim(self.root, self.SCENARIO) as sim:
            self.assertTrue(os.path.exists(sim.port_path(1)))

    def test_bad_scenarios_are_refused(self):
        dev = {"address": 1}
        cases = [
            ("no ports", {}, "ports"),
            ("port 5", {"ports": {"5": modbus(dev)}}, "port '5'"),
            ("unknown protocol", {"ports": {"1": {"protocol": "profibus"}}}, "profibus"),
            ("address 0", {"ports": {"1": modbus({"address": 0})}}, "address 0"),
            ("same address twice", {"ports": {"1": modbus(dev, dev)}}, "twice"),
            ("value above 16 bits", {"ports": {"1": modbus({"address": 1, "holding": {"0": 65536}})}},
             "out of range"),
            ("unknown fault", {"ports": {"1": modbus({"address": 1, "faults": [{"kind": "fire"}]})}},
             "kind"),
            ("bad noise bytes", {"ports": {"1": modbus(
                {"address": 1, "faults": [{"kind": "noise", "bytes": "F"}]})}}, "odd"),
            ("unplug flag not a file name", {"ports": {"1": modbus(dev, unplug_file="a/b")}},
             "unplug_file"),
            ("line speed format", {"ports": {"1": modbus(dev, line_speed={"format": "9N1"})}},
             "format"),
            ("line speed baud", {"ports": {"1": modbus(dev, line_speed={"baud": 0})}}, "baud"),
            ("line speed turnaround", {"ports": {"1": modbus(dev, line_speed={"turnaround_ms": -1})}},
             "turnaround_ms"),
            ("line speed unknown key", {"ports": {"1": modbus(dev, line_speed={"parity": "E"})}},
             "unknown keys"),
        ]
        path = os.path.join(self.root, "scenario.json")
        for name, scenario, message in cases:
            with self.subTest(name):
                with open(path, "w") as f:
                    json.dump(scenario, f)
                run = subprocess.run([PYTHON, PLANTSIM, path, "--root", self.root],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     timeout=20, text=True)
                self.assertEqual(run.returncode, 2)
                self.assertIn(message, run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertFalse(os.path.exists(os.path.join(self.root, "dev")))

    def test_no_root_no_links(self):
        env = {k: v for k, v in os.environ.items() if k != "DLZ655_ROOT"}
        path = os.path.join(self.root, "scenario.json")
        with open(path, "w") as f:
            json.dump(self.SCENARIO, f)
        run = subprocess.run([PYTHON, PLANTSIM, path], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=20, text=True)
        self.assertEqual(run.returncode, 2)
        self.assertIn("DLZ655_ROOT", run.stderr)


MBPOLL = shutil.which("mbpoll")


@unittest.skipUnless(MBPOLL, "mbpoll (Debian package mbpoll) is not installed")
class ThirdPartyMaster(SimCase):
    """mbpoll (built on libmodbus) as the master: the simulator speaks
    standard Modbus RTU, not only what our own code understands."""

    def setUp(self):
        super().setUp()
        self.sim = self.start({"ports": {"1": modbus(DEV1)}})

    def mbpoll(self, *args):
        cmd = [MBPOLL, "-m", "rtu", "-a", "1", "-b", "9600", "-P", "none", "-0", "-1", "-o", "2"]
        return subprocess.run(cmd + list(args) + [self.sim.port_path(1)], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=30, text=True)

    def values(self, run):
        self.assertEqual(run.returncode, 0, run.stdout)
        # "[5]: \t65535 (-1)": the unsigned value.
        return [line.split(":", 1)[1].split()[0] for line in run.stdout.splitlines()
                if line.startswith("[")]

    def test_reads(self):
        cases = [
            ("holding", ["-t", "4", "-r", "0", "-c", "2"], ["2345", "7"]),
            ("input", ["-t", "3", "-r", "5", "-c", "1"], ["65535"]),
            ("holding as hex", ["-t", "4:hex", "-r", "256", "-c", "1"], ["0xFFFE"]),
        ]
        for name, args, want in cases:
            with self.subTest(name):
                self.assertEqual(self.values(self.mbpoll(*args)), want)

    def test_write_multiple_then_read(self):
        run = subprocess.run(  # mbpoll writes two or more values with function 16
            [MBPOLL, "-m", "rtu", "-a", "1", "-b", "9600", "-P", "none", "-0", "-o", "2",
             "-t", "4", "-r", "0", self.sim.port_path(1), "11", "4660"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30, text=True)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertEqual(self.values(self.mbpoll("-t", "4", "-r", "0", "-c", "2")), ["11", "4660"])
        self.assertIn("01 10 00 00 00 02 04 00 0B 12 34", [f["hex"][:32] for f in self.sim.frames(dir="rx")])

    def test_exception_is_understood(self):
        run = self.mbpoll("-t", "4", "-r", "2", "-c", "1")
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("Illegal data address", run.stdout)


if __name__ == "__main__":
    unittest.main()
