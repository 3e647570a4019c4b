"""Settings dropped into "/tmp/TODOList" for a hybrid inverter (generation
2): the three block writes byte for byte with their block checksums, the
registers the inverter holds afterwards; a line for a micro-inverter and
one for a block that cannot be written do nothing, and the file goes."""
import unittest

from harness import Sandbox, requests
from requestfiles import CYCLE_END, TODO, drop, read, with_crc
from slotfiles import Hybrid, Mi, plant, write_white_list

import hybrid  # noqa: E402  (the simulator's register maps, on the path via slotfiles)

START = "2024-03-05 10:09:58"
H, MI = "00000C0312345678", "0000000112345678"
RRS = [0x0001, 0x000A, 0x0005, 0x0032, 0x00D7, 0x0003, 0x000F]
RS = [5, 1, 2, 3, 4, 0, 3, 60, 470, 550, 25, 40, 601, 612, 47]
ID = [2, 0x1305, 0x1234, 0x5678, 2025, 2, 3, 0x0110, 0x0204, 8, 0x0106, 0xEEEE, 1, 0x0201]
DONE = "#### RunTODOList end ####"


def words(values):
    return "".join("%04X" % v for v in values)


def block_write(start, regs, covered):
    """The write of one block: its registers, zeros up to the block
    checksum in the last one, the frame CRC."""
    regs = regs + [hybrid.block_checksum(regs, covered)]
    data = b"".join(bytes((r >> 8, r & 0xFF)) for r in regs)
    frame = bytes((1, 0x10, start >> 8, start & 0xFF, 0, len(regs), 2 * len(regs))) + data
    return with_crc(frame), regs


class TodoList(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        devices = [Hybrid(H, address=1), Mi(MI, address=2)]
        write_white_list(self.box, devices, START)
        self.sim = plant(self, self.box, devices, sample_time=1, usb=False)

    def test_three_blocks_written(self):
        box = self.box
        box.start(START, speed=10)
        box.wait_for(CYCLE_END, timeout=180)
        drop(box, TODO, "%s 160 7 %s\n%s 144 15 %s\n%s 1 14 %s\n%s 160 7 %s\n%s 2 1 0001\n"
             % (H, words(RRS), H, words(RS), H, words(ID), MI, words(RRS), H))
        box.wait_for(DONE, timeout=180)
        box.wait_for(CYCLE_END, timeout=180, count=2)
        box.stop()
        self.assertFalse(box.exists(TODO))

        # Low-byte fields go out as their low byte, register 0x000C as zero;
        # HW_Ver is the high byte of word 1 and Model its low byte.
        rrs = RRS + [0] * 8
        rs = RS
        ident = ID[:11] + [0] + ID[12:]
        expected = [block_write(0x00A0, rrs, 5), block_write(0x0090, rs, 15),
                    block_write(0x0001, ident, 10)]
        writes = [f for f in requests(self.sim, 0x10) if f[2:4] != b"\x00\x40"]
        self.assertEqual(writes, [frame for frame, _ in expected])
        taken = [f["written"] for f in self.sim.frames(dir="tx") if "written" in f
                 and f["written"]["start"] != 0x0040]
        self.assertEqual(taken, [{"start": s, "registers": regs}
                                 for s, (_, regs) in zip((0xA0, 0x90, 0x01), expected)])
        self.assertIn("Get SN = %s, addr = 160, count = 7, data = %s" % (H, words(RRS)), box.lines)
        self.assertIn("data[4] = 00D7", box.lines)
        self.assertIn("#### SetHybridRRSInfo OK ####", box.lines)

        # The visit after the writes reads the new settings back.
        log = self.sim.frames()
        answers = []
        for k, f in enumerate(log):
            if f["dir"] == "rx" and bytes.fromhex(f["hex"]) == read(1, 0x0090, 15):
                answers.append(bytes.fromhex(next(g for g in log[k + 1:] if g["dir"] == "tx")["hex"]))
        self.assertEqual(answers[-1], with_crc(bytes((1, 3, 30)) + b"".join(
            bytes((v >> 8, v & 0xFF)) for v in RS)))
        syslog = box.read("/tmp/test/SYSLOG/20240305/10")
        for line in ("DataLogger RunTODOList() : run SetHybridRRSInfo()",
                     "DataLogger RunTODOList() : run SetHybridRSInfo()",
                     "DataLogger RunTODOList() : run SetHybridIDData()",
                     "DataLogger SetHybridIDData() : OK"):
            self.assertIn(line, syslog)


if __name__ == "__main__":
    unittest.main()
