"""A generation-2 plant of one hybrid inverter and one micro-inverter on a
USB stick: the requests of the first three cycles byte for byte (the clock
written on the second only, the hybrid registered again before each visit
whose last exchange is more than 240 s old), the LOG and ERRLOG slot files
of two cycles against the records the reference computes from the
simulator's register values (signed fields and error words set), the BMS
file, the device list and the MIList."""
import unittest

from harness import Sandbox, requests
from slotfiles import (BMS_HEADER, CYCLE_END, SINGLE, Hybrid, Mi, allocation, bms_row,
                       clock_frame, clock_of, cycle_texts, device_list, hybrid_visit_reads,
                       milist, milists, plant, read, removal, slot_file, slot_path, syslog,
                       syslog_time, write_white_list)

START = "2024-03-05 10:14:57"
HYB = "00000C0312345678"
SLOTS = [("1015", "2024-03-05 10:15"), ("1020", "2024-03-05 10:20"), ("1025", "2024-03-05 10:25")]


class HybridPlant(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.hyb = Hybrid(HYB, address=1,
                          rt={"Load Power": -200, "Grid Power": -1500, "PBat": -784,
                              "PV1_Voltage": 10000, "Error_Code": 17,
                              "PV_Inv_Error_COD1_Record": 0x0005, "DD_Error_COD_Record": 0x8001,
                              "PV_Inv_Error_COD3_Record": 0x0003, "DD_Error_COD2_Record": 0x0012,
                              "Hybrid_IconH": 0x7FFF},
                          rrs={"Degree Lead/Lag": 215})
        self.mi = Mi(SINGLE, address=2)
        self.devices = [self.hyb, self.mi]
        write_white_list(self.box, self.devices, START)
        self.sim = plant(self, self.box, self.devices, delay_us=4000000)

    def test_three_cycles(self):
        box = self.box
        box.start(START, speed=20)
        box.wait_for(CYCLE_END, timeout=240, count=3)
        box.stop()
        self.assertEqual(self.hyb.rt["Load Power"], -200)   # the reference takes it signed

        # ---- the requests to the devices, cycle by cycle -----------------------
        frames = requests(self.sim)
        first = frames.index(read(1, 0x0001, 14))
        sent = [f for f in frames[first:]
                if f[1] in (0x03, 0x10, 0xFF) or (f[1] == 0xFE and f[0] != 0)]
        writes = [f for f in sent if f[1] == 0x10]
        self.assertEqual(len(writes), 1, writes)
        clock = clock_of(writes[0])
        again = [removal(1), allocation(HYB, 1)]
        want = (hybrid_visit_reads(1) + [read(2, 0x0001, 10), read(2, 0x0200, 33)]
                + again + [clock_frame(1, clock)] + hybrid_visit_reads(1) + [read(2, 0x0200, 33)]
                + again + hybrid_visit_reads(1) + [read(2, 0x0200, 33)])
        self.assertEqual(len(sent), len(want))
        for k, (got, expected) in enumerate(zip(sent, want)):
            self.assertEqual(got.hex(" "), expected.hex(" "), "request %d" % k)
        # The clock written is the gateway's time of the write in cycle 2.
        self.assertEqual(clock[:5], (2024, 3, 5, 10, 20))
        write_ok = [l for l in syslog(box, "/mnt", 10) if l.endswith("SetHybridRTCData() : OK")]
        self.assertEqual([syslog_time(l) for l in write_ok], [clock[3:]])

        # ---- slot files of the first two cycles ----------------------------------
        for hhmm, cycle in SLOTS[:2]:
            log, err = cycle_texts(self.devices, cycle, 0)
            with self.subTest(slot=hhmm):
                self.assertEqual(box.read(slot_path("/mnt", "LOG", hhmm)), slot_file(log))
                self.assertEqual(box.read(slot_path("/mnt", "ERRLOG", hhmm)), slot_file(err))
        # Spelt out once: the hybrid's codes, in word order.
        self.assertIn('sn="%s"><code>17</code><code>COD1_0001_Fac_HL</code>'
                      '<code>COD1_0004_Islanding</code><code>COD3_0001_Vbat_H</code>'
                      '<code>COD3_8000_Bat_Setting_fault</code><code>COD4_0001_External_PV_OPP</code>'
                      '<code>COD5_0002_Communi_Fault</code><code>COD5_0010_Low_Battery</code>'
                      '</record>' % HYB, box.read(slot_path("/mnt", "ERRLOG", "1015")))
        log_1015 = box.read(slot_path("/mnt", "LOG", "1015"))
        for tag in ("<ac_power_A>-0.200</ac_power_A>", "<PGrid_A>-1.500</PGrid_A>",
                    "<PBattery>-0.784</PBattery>", "<dc_power_2>2.749</dc_power_2><dcv_2>348</dcv_2>",
                    "<Hybrid_Icon>2147425303</Hybrid_Icon>", "<Status>2</Status>",
                    "<Degree>215</Degree>"):
            self.assertIn(tag, log_1015)

        # ---- BMS file, device list and MIList ---------------------------------------
        self.assertEqual(box.read("/mnt/BMS/20240305/%s_10" % HYB),
                         BMS_HEADER + "".join(bms_row(self.hyb, c) for _, c in SLOTS))
        log, err = cycle_texts(self.devices, SLOTS[2][1], 0)
        entries = [(1, HYB, 1, self.hyb.device_code), (2, SINGLE, 1, 1)]
        self.assertEqual(box.read("/tmp/DeviceList"), device_list(entries, log, err))
        self.assertTrue(box.read("/tmp/DeviceList").startswith(
            "001 <SN>%s</SN> <STATE>1</STATE> <DEVICE>Morvek-Hybrid</DEVICE> <ENERGY><record " % HYB))
        listed = [(1, HYB, self.hyb.device_code), (2, SINGLE, 1)]
        self.assertEqual({n: box.read("/tmp/" + n) for n in milists(box)},
                         {"MIList_20240305_101500": milist(listed)})
        self.assertIn("\t\t<Model>3</Model>\n\t\t<OtherType>2</OtherType>\n", milist(listed))


if __name__ == "__main__":
    unittest.main()
