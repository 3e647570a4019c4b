"""A mixed plant: the native family on COM1 (a hybrid inverter and two
micro-inverters behind the generation-2 coordinator), two CyberPower
inverters on COM2 and an ADtek sensor on COM3. Three cycles: 11:50 without
storage, then a USB stick for 11:55 and 12:00. The LOG, ERRLOG and ENV slot
files of the two cycles on the stick byte for byte against the records the
reference computes from the register values, framed once across the
families; event words that set E, W and F flags and their codes; at 12:00
(an even hour, the no-SD flag kept from the first cycle) every record of a
reporting family carries the status code; the device list and the MIList
with every family's lines."""
import unittest

from harness import Sandbox
from rtufamilies import CyberPower, Sensor, line_settings, modbus_ports
from slotfiles import (CYCLE_END, DUAL, SINGLE, Hybrid, Mi, cycle_texts, device_list, milist,
                       milists, slot_file, slot_path, write_white_list)
from harness import native_plant, start_plant

START = "2024-03-05 11:49:57"
HYB = "00000C0312345678"
STICK = "/tmp/run/mountd/sda1"   # the other families' USB root; the last family copies there
CYCLES = (("1155", "2024-03-05 11:55"), ("1200", "2024-03-05 12:00"))
SYS_NO_SD = 4


class MixedPlant(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.hyb = Hybrid(HYB, address=1, rt={"Error_Code": 17, "Load Power": -200})
        self.single = Mi(SINGLE, address=2)
        self.dual = Mi(DUAL, address=3, power={"Error_Code1": 0x6000})
        self.native = [self.hyb, self.single, self.dual]
        # Events: E09 and E15 (bit 10 names no flag), W10, F01 and F28, F70;
        # the second inverter reports nothing.
        self.cp1 = CyberPower(11, 2, 2, serial="CP1P-SOUTH-0001",
                              power={"Today kWh": 65552, "System Life kWh": 98765432,
                                     "AC Watt": 4321},
                              events={"I_Event_1_Vendor": 0x8600, "I_Event_3_Vendor": 0x0400,
                                      "I_Event_4_Vendor": 0x0013, "I_Event_5_Vendor": 0x1800,
                                      "I_Event_8_Vendor": 0x0040})
        self.cp2 = CyberPower(12, 3, 2, serial="CP1PNORTH0000002")
        self.sensor = Sensor(21, 5, 3, temperature=2345, point=2)
        self.rtu = [self.cp1, self.cp2, self.sensor]

        box = self.box
        native_plant(box, sample_time=5, delay_us=4000000)
        box.dlsetting(sms={"sample_time": "5", "delay_time_1": "4000000",
                           "delay_time_2": "4000000", "delay_time": "400000"},
                      comport=line_settings((1, 2, 3)))
        box.model_list([(0, 1, 1, 1, "Morvek"), (1, 11, 2, 2, "CyberPower-1P"),
                        (2, 12, 3, 2, "CyberPower-1P"), (3, 21, 5, 3, "ADtek-CS1-T")])
        write_white_list(box, self.native, START)
        ports = {"1": {"protocol": "coordinator", "generation": 2,
                       "devices": [d.desc for d in self.native]}}
        ports.update(modbus_ports(self.rtu))
        self.sim = start_plant(self, box, {"ports": ports})

    def insert_stick(self):
        self.box.write("/dev/sda1", "")
        self.box.makedirs("/mnt")
        self.box.makedirs(STICK)

    def records(self, cycle, sys_flags):
        """(LOG, ERRLOG, ENV) records of one cycle in roster order."""
        log, err = cycle_texts(self.native, cycle, sys_flags)
        for cp in (self.cp1, self.cp2):
            log += cp.log_record(cycle)
            err += cp.errlog_record(cycle, sys_flags)
        return log, err, self.sensor.env_record(cycle)

    def test_three_cycles(self):
        box = self.box
        box.start(START, speed=20)
        box.wait_for(CYCLE_END, timeout=240, count=1)
        self.assertFalse(box.exists(slot_path(STICK, "LOG", "1150")))
        self.insert_stick()
        box.wait_for(CYCLE_END, timeout=240, count=3)
        box.stop()

        # The first cycle, without storage, went to /tmp/test.
        self.assertTrue(box.exists(slot_path("/tmp/test", "LOG", "1150")))
        for (hhmm, cycle), flags in zip(CYCLES, (0, SYS_NO_SD)):
            log, err, env = self.records(cycle, flags)
            for kind, text in (("LOG", log), ("ERRLOG", err), ("ENV", env)):
                with self.subTest(slot=hhmm, kind=kind):
                    self.assertEqual(box.read(slot_path(STICK, kind, hhmm)), slot_file(text))
            # Only the last family of the roster copies: nothing below /mnt.
            self.assertFalse(box.exists(slot_path("/mnt", "LOG", hhmm)))

        # Spelt out once: the first inverter's records and its codes.
        log_1155 = box.read(slot_path(STICK, "LOG", "1155"))
        self.assertIn('<record dev_id="2" date="2024-03-05 11:55:00" sn="CP1P-SOUTH-0001">'
                      '<daily_KWH>65.552</daily_KWH><total_KWH>98765.432</total_KWH>', log_1155)
        self.assertIn("<ac_power>4.321</ac_power><frequency>60.01</frequency>"
                      "<Error_Code>34304</Error_Code><Status>2</Status></record>", log_1155)
        self.assertIn('sn="CP1P-SOUTH-0001"><code>CP_E09</code><code>CP_E15</code>'
                      '<code>CP_W10</code><code>CP_F01</code><code>CP_F28</code>'
                      '<code>CP_F70</code></record>',
                      box.read(slot_path(STICK, "ERRLOG", "1155")))
        err_1200 = box.read(slot_path(STICK, "ERRLOG", "1200"))
        self.assertIn('<record dev_id="3" date="2024-03-05 12:00:00" sn="CP1PNORTH0000002">'
                      '<code>SYS_0004_No_SD</code></record>', err_1200)
        self.assertEqual(box.read(slot_path(STICK, "ENV", "1200")),
                         slot_file('<record dev_id="5" date="2024-03-05 12:00:00" sn="">'
                                   '<Temperature>23.45</Temperature></record>'))

        # ---- device list and MIList of the last cycle ----------------------------
        cycle = CYCLES[1][1]
        nlog, nerr = cycle_texts(self.native, cycle, SYS_NO_SD)
        entries = [(d.desc["address"], d.serial, 1, d.device_code) for d in self.native]
        want = device_list(entries, nlog, nerr)
        for cp in (self.cp1, self.cp2):
            want += cp.device_line(cp.log_record(cycle), cp.errlog_record(cycle, SYS_NO_SD))
        want += self.sensor.device_line(self.sensor.env_record(cycle))
        self.assertEqual(box.read("/tmp/DeviceList"), want)
        native_blocks = milist([(d.desc["address"], d.serial, d.device_code)
                                for d in self.native])
        want_milist = (native_blocks[:-len("</records>")] + self.cp1.milist_block()
                       + self.cp2.milist_block() + self.sensor.milist_block() + "</records>")
        # Published by the last family when first assembled; the same size
        # since, so not again.
        self.assertEqual({n: box.read("/tmp/" + n) for n in milists(box)},
                         {"MIList_20240305_115000": want_milist})


if __name__ == "__main__":
    unittest.main()
