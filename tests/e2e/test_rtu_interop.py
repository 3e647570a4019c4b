"""The Modbus-RTU families against a stack this project did not write: a
CyberPower inverter on COM2 and an ADtek sensor on COM3, each played by
libmodbus's RTU server over a socat pty pair. Two cycles: the LOG, ERRLOG
and ENV slot files and the device list byte for byte against the records
the reference computes from the register values the servers hold."""
import os
import shutil
import subprocess
import time
import unittest

from harness import Sandbox
from rtufamilies import CyberPower, Sensor, line_settings
from slotfiles import CYCLE_END, slot_file, slot_path

SERVER = os.environ.get("DLZ655_RTU_SERVER", "")
START = "2024-03-05 10:14:57"
CYCLES = (("1014", "2024-03-05 10:14"), ("1015", "2024-03-05 10:15"))


def register_sets(kind, regs):
    """The server's arguments for regs ({register: value}): one set per run
    of consecutive registers."""
    args, run = [], []
    for reg in sorted(regs):
        if run and reg != run[-1] + 1:
            args += [kind, "%d=%s" % (run[0], ",".join(str(regs[r]) for r in run))]
            run = []
        run.append(reg)
    if run:
        args += [kind, "%d=%s" % (run[0], ",".join(str(regs[r]) for r in run))]
    return args


@unittest.skipUnless(SERVER and os.access(SERVER, os.X_OK) and shutil.which("socat"),
                     "needs the libmodbus server of the build (libmodbus-dev) and socat")
class ThirdPartySlaves(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.cp = CyberPower(11, 2, 2, serial="CP1P-THIRDPARTY",
                             power={"Today kWh": 70000, "System Life kWh": 98765432},
                             events={"I_Event_3_Vendor": 0x0003, "I_Event_6_Vendor": 0x2001})
        self.sensor = Sensor(21, 5, 3, temperature=0x0929, point=2)
        box = self.box
        box.dlsetting(sms={"sample_time": "1", "delay_time_1": "400000", "delay_time": "400000"},
                      comport=line_settings((2, 3)))
        box.model_list([(0, 11, 2, 2, "CyberPower-1P"), (1, 21, 5, 3, "ADtek-CS1-T")])
        box.makedirs("/tmp/test")
        box.makedirs("/srv")
        self.serve(2, 2, register_sets("input", self.cp.registers))
        self.serve(3, 5, ["holding", "0=%d" % self.sensor.temp, "holding", "8=%d" % self.sensor.point])
        self.addCleanup(box.stop)

    def start(self, argv, **kw):
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kw)

        def stop():
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            for stream in (proc.stdout, proc.stderr):
                if stream is not None:
                    stream.close()
        self.addCleanup(stop)
        return proc

    def serve(self, port, slave, registers):
        """A pty pair: the daemon's end linked as COMport, the server on the other."""
        daemon_end = self.box.path("/dev/ttyUSB%d" % (port - 1))
        server_end = self.box.path("/srv/com%d" % port)
        self.start(["socat", "pty,raw,echo=0,link=" + daemon_end,
                    "pty,raw,echo=0,link=" + server_end], stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not (os.path.exists(daemon_end) and os.path.exists(server_end)):
            self.assertLess(time.monotonic(), deadline, "socat made no pty pair")
            time.sleep(0.05)
        server = self.start([SERVER, server_end, str(slave)] + registers,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = server.stdout.readline()
        self.assertEqual(line, b"ready\n", server.stderr.read() if server.poll() is not None else "")

    def test_records_from_libmodbus(self):
        box = self.box
        box.start(START, speed=10)
        box.wait_for(CYCLE_END, timeout=120, count=2)
        box.stop()
        for hhmm, cycle in CYCLES:
            want = {"LOG": self.cp.log_record(cycle), "ERRLOG": self.cp.errlog_record(cycle, 0),
                    "ENV": self.sensor.env_record(cycle)}
            for kind, records in want.items():
                with self.subTest(slot=hhmm, kind=kind):
                    self.assertEqual(box.read(slot_path("/tmp/test", kind, hhmm)),
                                     slot_file(records))
        self.assertIn('sn="CP1P-THIRDPARTY"><code>CP_W00</code><code>CP_W01</code>'
                      '<code>CP_F32</code><code>CP_F45</code></record>',
                      box.read(slot_path("/tmp/test", "ERRLOG", "1015")))
        self.assertIn("<Temperature>23.45</Temperature>",
                      box.read(slot_path("/tmp/test", "ENV", "1015")))
        cycle = CYCLES[1][1]
        self.assertEqual(box.read("/tmp/DeviceList"),
                         self.cp.device_line(self.cp.log_record(cycle),
                                             self.cp.errlog_record(cycle, 0))
                         + self.sensor.device_line(self.sensor.env_record(cycle)))
        self.assertFalse(box.matching(r"(CRC Error|No Response) ####$"))


if __name__ == "__main__":
    unittest.main()
