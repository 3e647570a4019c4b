"""The Modbus-RTU families on bad lines, without the native family: an
inverter whose serial block has no zero byte, whose lifetime energy is at
its 32-bit maximum and whose event word has only bits that name no flag; a
silent inverter on a second port (its records written all the same, off
line); an inverter whose power read gets an exception (function 0x84) and
whose event read is answered from another slave address; a sensor whose
decimal-places read goes unanswered (no temperature); a sensor with five
decimal places (out of range); a "CyberPower-3P" record (its two lines,
nothing sent) and a record whose port is missing (tried again each cycle,
never polled). Every other record is polled as usual, two cycles in a row."""
import unittest

from harness import Sandbox, requests, start_plant
from rtufamilies import CyberPower, Sensor, line_settings, modbus_ports
from slotfiles import CYCLE_END, milists, slot_file, slot_path

START = "2024-03-05 10:14:57"
CYCLES = (("1014", "2024-03-05 10:14"), ("1015", "2024-03-05 10:15"))


class RtuFaults(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.full = CyberPower(11, 2, 2, serial="ABCDEFGHIJKLMNOP",
                               power={"System Life kWh": 0xFFFFFFFF},
                               events={"I_Event_4_Vendor": 0x0011})
        self.three_phase = CyberPower(12, 3, 2)        # in the simulator, never asked
        self.silent = CyberPower(14, 6, 4, faults=[{"kind": "silent"}])
        self.garbled = CyberPower(15, 7, 4, faults=[
            {"kind": "exception", "code": 2, "register": 0x1038},
            {"kind": "other_address", "address": 1, "register": 0x10C6}])
        self.half = Sensor(21, 5, 4, temperature=1234, point=1,
                           faults=[{"kind": "silent", "register": 8}])
        self.five = Sensor(22, 8, 2, temperature=2345, point=5)
        box = self.box
        box.dlsetting(sms={"sample_time": "1", "delay_time_1": "400000", "delay_time": "400000"},
                      comport=line_settings((2, 3, 4)))
        box.model_list([(0, 11, 2, 2, "CyberPower-1P"), (1, 12, 3, 2, "CyberPower-3P"),
                        (2, 13, 4, 3, "CyberPower-1P"), (3, 14, 6, 4, "CyberPower-1P"),
                        (4, 15, 7, 4, "CyberPower-1P"), (5, 21, 5, 4, "ADtek-CS1-T"),
                        (6, 22, 8, 2, "ADtek-CS1-T")])
        box.makedirs("/tmp/test")
        self.sim = start_plant(self, box, {"ports": modbus_ports(
            [self.full, self.three_phase, self.silent, self.garbled, self.half, self.five])})

    def test_two_cycles(self):
        box = self.box
        box.start(START, speed=10)
        box.wait_for(CYCLE_END, timeout=120, count=2)
        box.stop()

        for hhmm, cycle in CYCLES:
            log = (self.full.log_record(cycle) + self.silent.log_record(cycle, failed=3)
                   + self.garbled.log_record(cycle, failed=2))
            # An event word with no named bit still asks for a record, with no code.
            err = self.full.errlog_record(cycle, 0)
            env = self.half.env_record(cycle, answered=False) + self.five.env_record(cycle)
            for kind, text in (("LOG", log), ("ERRLOG", err), ("ENV", env)):
                with self.subTest(slot=hhmm, kind=kind):
                    self.assertEqual(box.read(slot_path("/tmp/test", kind, hhmm)),
                                     slot_file(text))
        # Spelt out once.
        log = box.read(slot_path("/tmp/test", "LOG", "1015"))
        self.assertIn('<record dev_id="2" date="2024-03-05 10:15:00" sn="ABCDEFGHIJKLMNOP">'
                      '<daily_KWH>12.345</daily_KWH><total_KWH>4294967.295</total_KWH>', log)
        self.assertIn("<Error_Code>17</Error_Code><Status>2</Status>", log)
        self.assertIn('<record dev_id="6" date="2024-03-05 10:15:00" sn=""><Status>1</Status>'
                      '</record><record dev_id="7" date="2024-03-05 10:15:00" '
                      'sn="CP1P000000000007"><Status>0</Status></record>', log)
        self.assertEqual(box.read(slot_path("/tmp/test", "ERRLOG", "1015")),
                         slot_file('<record dev_id="2" date="2024-03-05 10:15:00" '
                                   'sn="ABCDEFGHIJKLMNOP"></record>'))

        # Each read of the silent inverter three times, then the next read.
        asked = [(f[0], f[2] << 8 | f[3]) for f in requests(self.sim, 0x04)]
        per_cycle = len(asked) // 2
        self.assertEqual(asked[:per_cycle], [(2, 0x1008), (2, 0x1038), (2, 0x10C6)]
                         + [(6, r) for r in (0x1008,) * 3 + (0x1038,) * 3 + (0x10C6,) * 3]
                         + [(7, 0x1008)] + [(7, 0x1038)] * 3 + [(7, 0x10C6)] * 3)
        self.assertEqual(asked[per_cycle:], asked[:per_cycle])
        self.assertEqual([f[2] << 8 | f[3] for f in requests(self.sim, 0x03)],
                         [0x0000, 0x0008, 0x0008, 0x0008, 0x0000, 0x0008] * 2)
        # The three-phase record: its lines, and nothing sent to slave 3.
        self.assertEqual(len(box.matching(r"^12 CyberPower Get3PData 3 start~$")), 2)
        self.assertEqual(len(box.matching(r"^CyberPower Get3PData end\.$")), 2)
        self.assertFalse([f for f in requests(self.sim) if f[0] == 3])
        # The missing port: tried at every cycle, its record never polled.
        self.assertEqual(len(box.matching(r"^Do open com port 3 init$")), 2)
        self.assertFalse(box.matching(r"^13 CyberPower Get1PData"))
        self.assertEqual(len(box.matching(r"^Out of range!$")), 2)
        self.assertEqual(len(box.matching(r"^#### GetPoint No Response ####$")), 6)
        self.assertEqual(len(box.matching(r"^#### GetErrorCode CRC Error ####$")), 6)

        cycle = CYCLES[1][1]
        want = (self.full.device_line(self.full.log_record(cycle), self.full.errlog_record(cycle, 0))
                + self.silent.device_line("", "", state=0, sn="")
                + self.garbled.device_line(self.garbled.log_record(cycle, failed=2), "")
                + self.half.device_line(self.half.env_record(cycle, answered=False))
                + self.five.device_line(self.five.env_record(cycle)))
        self.assertEqual(box.read("/tmp/DeviceList"), want)
        blocks = (self.full.milist_block() + self.silent.milist_block(sn="")
                  + self.garbled.milist_block() + self.half.milist_block()
                  + self.five.milist_block())
        self.assertEqual({n: box.read("/tmp/" + n) for n in milists(box)},
                         {"MIList_20240305_101400": "<records>\n" + blocks + "</records>"})


if __name__ == "__main__":
    unittest.main()
