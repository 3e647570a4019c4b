#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (corpus/<target>/<case>).

The layouts are those the targets' header comments give; a line is a
sequence of reads, each a control byte (the count of bytes that follow, up
to 0xEF; 0xF0 and above: nothing waiting) and its bytes. Inputs that once
broke a reader are kept beside these as corpus/<target>/crash-*; this
script leaves them alone.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "plantsim"))
from rtu import with_crc  # noqa: E402

class Ctl(bytes):
    """A read that is only its control byte."""


NOTHING = Ctl(b"\xf0")  # the read fails: nothing waiting
HANGUP = Ctl(b"\x00")   # a read of 0 bytes


def w16(v):
    return struct.pack(">H", v & 0xFFFF)


def line(*reads):
    """Each read is bytes (delivered in one read) or a control byte string."""
    out = b""
    for r in reads:
        if isinstance(r, Ctl):
            out += r
            continue
        data = bytes(r)
        while len(data) > 0xEF:
            out += bytes([0xEF]) + data[:0xEF]
            data = data[0xEF:]
        out += bytes([len(data)]) + data
    return out


def v3_answer(code, data, pad_to=None):
    body = bytes([0x01, code, 0]) + bytes(6) + data
    length = len(body) + 2 if pad_to is None else pad_to
    body = bytes([0x01, code, length]) + body[3:]
    return with_crc(body)


SN1 = bytes([1, 2, 3, 4, 5, 6, 7, 8])
SN2 = bytes([0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18])
COUNT_ANSWER = v3_answer(0x30, w16(2) + w16(sum(SN1) + sum(SN2)))  # 15 bytes
PAGE_ANSWER = v3_answer(0x31, SN1 + SN2)                                        # 8N + 11
ACK_40 = with_crc(bytes([0x01, 0x40, 0x0E]) + bytes(9))
ALLOC_ACK = with_crc(bytes([0x00, 0xFF, 0x00, 0x01, 0x01, 0x06]))


def announcement(sn):
    return with_crc(bytes([0x00, 0x00, 0x08]) + sn)


def read_answer(addr, code, words):
    body = bytes([addr, code, 2 * len(words)]) + b"".join(w16(v) for v in words)
    return with_crc(body)


ID_WORDS = [0x0001, 0x0003, 0x1234, 0x5678, 2024, 3, 5, 0x0002, 0, 0x0105]
POWER_WORDS = [253, 5, 10, 15, 1, 2345, 0, 0, 6789, 0, 3, 4567, 0, 2500, 2400, 345, 812, 2500,
               0, 2301, 4200, 5000, 0, 5998, 0, 0, 0, 0, 0, 0, 340, 799, 2400]

def write_ack(addr, reg, count):
    return with_crc(bytes((addr, 0x10)) + w16(reg) + w16(count))


TODO = (b"00000C0312345678 160 7 0001000A0005003200D70003000F\n"
        b"00000C0312345678 144 15 000500010002000300040000000300" b"3C01D6022600190028025902640"
        b"02F\n"
        b"00000C0312345678 1 14 00021305123456780" b"7E90002000301100204000801060000"
        b"00010201\n"
        b"0000000112345678 160 7 0001000A0005003200D70003000F\n"
        b"00000C0312345678 2 1 0001")
TODO_BAD = (b"00000C0312345678 160 7 0001000A0005\n\n"
            b"00000C0312345678 160 7 0001000A000500320064000G000F\r\n"
            b"00000C0312345678XXXXXXXX 160 7 0001\n"
            b"00000C0587654321 160 7 0001000A0005003200D70003000F\n"
            b"00000C0312345678 144 7 0001000A0005003200D70003000F\n"
            + b"0" * 200 + b"\n\x00tail")
WL = (b"DEL 0000000312345678\nADD 0000000199990001\nADD 0000000112345678\nRejoin\n"
      b"ADD 0000000199990002")
WL_BAD = (b"ADD 0123456789abcdef\nADD\nADD 0123456789ABCDEF0\nXADDX 1\nHello\n\n"
          b"DEL 00000C0312345678 extra\nADDADDADDADDADDADD\n" + b"R" * 300 + b"\nRejoin")


SEEDS = {
    "findframe": {
        "count_answer": b"\x01\x30" + COUNT_ANSWER,
        "read_after_noise": b"\x05\x03\xaa\x55" + read_answer(5, 3, [1, 2, 3]),
        "allocate_ack": b"\x00\xff" + ALLOC_ACK,
        "clear_len13": b"\x01\x40" + with_crc(bytes([0x01, 0x40, 0x0D]) + bytes(9)),
        "rejoin_4e": b"\x01\x4e" + with_crc(bytes([0x01, 0x4E, 0x0F]) + bytes(9)),
        "sn_page": b"\x01\x31" + PAGE_ANSWER,
        "status_05_byte3_02": b"\x07\x05" + with_crc(bytes([0x07, 0x05, 0x00, 0x02, 0xFF, 0x00])),
        "short_len_byte": b"\x01\x32" + bytes([0x01, 0x32, 0x01, 0, 0, 0, 0, 0, 0]),
    },
    "getrespond": {
        "two_pieces": b"\x00\x01\x40" + w16(14) + w16(10000) + line(ACK_40[:8], ACK_40[8:]),
        "noise_first": b"\x00\x05\x03" + w16(11) + w16(5000)
        + line(b"\xaa\x55" + read_answer(5, 3, [7, 8, 9])),
        "silent": b"\x00\x01\x30" + w16(15) + w16(5000) + line(NOTHING, NOTHING, NOTHING),
        "no_frame_then_drain": b"\x00\x01\x30" + w16(15) + w16(3000)
        + line(bytes(range(40)), bytes(range(40, 80))),
        "idle_zero_reads": b"\x00\x01\x30" + w16(15) + w16(5000) + line(HANGUP, HANGUP, HANGUP),
        "hung_up": b"\x80\x01\x40" + w16(14) + w16(5000) + line(ACK_40[:5], HANGUP, ACK_40[5:]),
        "eio": b"\x00\x01\x40" + w16(14) + w16(5000) + line(ACK_40[:5], Ctl(b"\xfe")),
        "query_hung_up": b"\x81\x00\x00" + w16(0) + w16(4096) + line(HANGUP),
        "query": b"\x01\x00\x00" + w16(0) + w16(4096) + line(announcement(SN1)),
        "clean": b"\x02\x00\x00" + w16(0) + w16(0) + line(bytes(64), bytes(64), HANGUP),
    },
    "cyberpower": {
        "joined": b"\x01\x04" + w16(21) + b"\x01"
        + line(read_answer(1, 4, list(range(8)))[:10], read_answer(1, 4, list(range(8)))[10:]),
        "wrong_code": b"\x01\x04" + w16(11) + b"\x01" + line(read_answer(1, 3, [1, 2, 3])),
        "short_reads": b"\x02\x04" + w16(11) + b"\x01" + line(b"\x02\x04", b"\x06", NOTHING),
        "hung_up": b"\x01\x04" + w16(21) + b"\x81" + line(read_answer(1, 4, list(range(8)))[:10], HANGUP),
    },
    "adtek": {
        "temperature": b"\x01\x03" + w16(7) + b"\x01\x00" + line(read_answer(1, 3, [0x0929])),
        "point": b"\x01\x03" + w16(7) + b"\x01\x08" + line(read_answer(1, 3, [0x0002])),
        "silent": b"\x01\x03" + w16(7) + b"\x01\x00" + line(NOTHING),
        "noise": b"\x01\x03" + w16(7) + b"\x01\x00" + line(bytes([0xAA] * 7), bytes([0xAA] * 7)),
        "hung_up": b"\x01\x03" + w16(7) + b"\x81\x00" + line(HANGUP),
    },
    "modellist": {
        "native": b"0000 Addr:001 DEVID:1 Port:COM1 Model:Morvek\n",
        "mixed": b"0000 Addr:001 DEVID:1 Port:COM1 Model:Morvek\n"
        b"0005 Addr:001 DEVID:1 Port:COM2 Model:CyberPower-1P\n"
        b"0017 Addr:002 DEVID:7 Port:COM2 Model:ADtek-CS1-T\n"
        b"0019 Addr:003 DEVID:1 Port:COM4 Model:Test",
        "out_of_range": b"1020 Addr:001 DEVID:1 Port:COM1 Model:Morvek\n"
        b"0001 Addr:001 DEVID:1 Port:COM5 Model:Morvek\n"
        b"0002 Addr:001 DEVID:2147483647 Port:COM1 Model:Morvek\n",
        "long_line": b"0003 Addr:001 DEVID:1 Port:COM1 Model:" + b"M" * 200 + b"\n"
        b"0004 Addr:001 DEVID:1 Port:COM1 Model:Morvek\r\n",
        "partial": b"0006 Addr:002\n0007\n\n",
        "inner_nul": b"0000 Addr:001 DEVID:1 Port:COM1 Model:Mor\x00vek\n0001 Addr:001\n",
    },
    "whitelist": {
        "two": b"count=2\nchecksum=0x%04X\nmaxid=2\n" % (sum(SN1) + sum(SN2))
        + b"0102030405060708 00000002 0000000005\n1112131415161718 FFFFFFFE 1709632497\n",
        "no_prefix": b"count=1\nchecksum=%X\nmaxid=0\n0102030405060708 00000000 0000000000\n" % sum(SN1),
        "bad_checksum": b"count=1\nchecksum=0x0001\nmaxid=0\n0102030405060708 00000000 0000000000\n",
        "short": b"count=5\nchecksum=0x0024\nmaxid=0\n0102030405060708 00000000 0000000000\n",
        "huge_count": b"count=2147483647\nchecksum=0x0024\nmaxid=-1\n0102030405060708 0 0\n",
        "empty": b"",
        "header_only": b"count=0\nchecksum=0x0000\nmaxid=0\n",
        "bad_lines": b"count=3\nchecksum=0x0024\nmaxid=0\nZZ02030405060708 0 0\n01020304 0 0\n"
        b"0102030405060708 00000000 0000000000 trailing\n",
    },
    "whitelist_v3": {
        "known": b"count=3\nchecksum=0x0000\nmaxid=3\n0102030405060708 00000002 0000000005\n"
        b"1112131415161718 0000000A 1709632497\nA1A2A3A4A5A6A7A8 FFFFFFFF 0000000000\n",
        "unknown": b"count=1\nchecksum=0x0000\nmaxid=0\nFFFFFFFFFFFFFFFF 00000001 0000000001\n",
        "short": b"count=9\nchecksum=0x0000\nmaxid=0\n0102030405060708 00000002\n",
        "empty": b"",
    },
    "initenv": {
        "full": b"[morvek]\ndelay1 = 1000\ndelay2 = 500\n"
        b"plcid = 0x00,0x05,0x00,0x01,0x00,0x00,0x00,0xFF\nfetchtime = 60\n"
        b"internal_ip = \"192.168.1.1\"\nexternal_ip = '8.8.8.8'\n",
        "upper_case": b"[MORVEK]\nDelay2 = 300\n; comment\n# another\n",
        "short_plcid": b"[morvek]\nplcid = 0x12,0x1FF\nfetchtime = 0x10\ndelay1 = 010\n",
        "long_ip": b"[morvek]\ninternal_ip = " + b"1" * 40 + b"\nexternal_ip = " + b"2" * 300 + b"\n",
        "no_section": b"delay1 = 5\n[other]\nkey = value\n",
    },
    "inireader": {
        "settings": b"[MORVEK]\ndelay1 = 0x20 ; c\nplcid = \"0x00,0x05\"\ninternal_ip = '10.0.0.7'\n",
        "quotes": b"[s]\na=\"\"\nb='' ; x\nc = \" q ; w \" y\nd=\"open\ne==v\nf=\n",
        "continued": b"; c \\\nk=1\n[s]\nk = a \\\n b\nl=2\\",
        "empty_section": b"[abcdef]\n[]\nk=1\n[ ]\n[]]]\nj=2\n[a:b]\n",
        "long_line": b"[s]\nk=" + b"x" * 1019 + b"\nl=" + b"y" * 1020,
        "binary": b"[s]\n\x00k=1\n\xc4K=\xff\xa0\r\nx",
        "no_equals": b"[s]\nk=1\nbare\n",
    },
    "coordinator": {
        "count": b"\x00" + w16(4000) + w16(0) + line(COUNT_ANSWER),
        "count_same": b"\x00" + w16(4000) + w16(2) + line(COUNT_ANSWER),
        "count_silent": b"\x00" + w16(4000) + w16(0) + line(NOTHING, NOTHING),
        "sn_page": b"\x01" + w16(4000) + w16(2) + w16(sum(SN1) + sum(SN2)) + line(PAGE_ANSWER),
        "sn_pages_lost": b"\x01" + w16(4000) + w16(25) + w16(0x0100) + line(NOTHING),
        "status_busy": b"\x02" + w16(4000) + b"\x00"
        + line(v3_answer(0x32, bytes([0x21]) + bytes(9))),
        "status_idle": b"\x02" + w16(4000) + b"\x03"
        + line(v3_answer(0x32, bytes([0x01]) + bytes(9))),
        "status_short": b"\x02" + w16(4000) + b"\x00"
        + line(v3_answer(0x32, b"", pad_to=5)[:5]),
        # An empty table drains the line three times first.
        "discovery": b"\x03" + w16(4000) + b"\x00"
        + line(NOTHING, NOTHING, NOTHING, announcement(SN1), ALLOC_ACK, NOTHING, announcement(SN2),
               ALLOC_ACK),
        "discovery_collision": b"\x03" + w16(4000) + b"\x02"
        + line(bytes(13), NOTHING, bytes([0xFF] * 13), HANGUP, announcement(SN1), ALLOC_ACK),
        "allocate": b"\x04" + w16(4000) + b"\x00" + w16(29)
        + announcement(SN1) + b"\xaa\x55\xaa" + announcement(SN2) + line(ALLOC_ACK, ALLOC_ACK),
        "discovery_hung_up": b"\x83" + w16(4000) + b"\x01" + line(NOTHING, HANGUP, HANGUP, HANGUP),
        "status_hung_up": b"\x82" + w16(4000) + b"\x00" + line(HANGUP),
        "allocate_full": b"\x04" + w16(4000) + b"\xfd" + w16(13) + announcement(SN1) + line(ALLOC_ACK),
    },
    "nativeread": {
        "device": b"\x00\x00\x00" + w16(4000) + SN1 + line(read_answer(1, 3, [5])),
        "id": b"\x01\x00\x00" + w16(4000) + SN1 + line(read_answer(1, 3, ID_WORDS)),
        "id_v3": b"\x02\x04\x00" + w16(4000) + SN1 + line(v3_answer(0x33, b"".join(w16(v) for v in ID_WORDS))),
        "power": b"\x03\x02\x00" + w16(4000) + SN1 + line(read_answer(3, 3, POWER_WORDS)),
        "power_v3": b"\x04\x00\x00" + w16(4000) + SN1
        + line(v3_answer(0x33, b"".join(w16(v) for v in POWER_WORDS))),
        "stale_reregister": b"\x01\x00\x01" + w16(4000) + SN1
        + line(ALLOC_ACK, read_answer(1, 3, ID_WORDS)),
        "short_answer": b"\x03\x00\x00" + w16(4000) + SN1 + line(read_answer(1, 3, POWER_WORDS[:5])),
        "power_hung_up": b"\x03\x00\x02" + w16(4000) + SN1 + line(HANGUP, HANGUP),
        "id_block": b"\x05\x00\x00" + w16(0) + SN1 + b"".join(w16(v) for v in ID_WORDS),
        "power_block": b"\x06\x00\x00" + w16(0) + SN1 + b"".join(w16(v) for v in POWER_WORDS),
    },
    "todolist": {
        "three_blocks": b"\x07" + w16(len(TODO)) + TODO
        + line(write_ack(1, 0xA0, 16), write_ack(1, 0x90, 16), write_ack(1, 0x01, 15)),
        "silent": b"\x07" + w16(len(TODO)) + TODO,
        "bad_lines": b"\x07" + w16(len(TODO_BAD)) + TODO_BAD + line(write_ack(1, 0xA0, 16)),
        "empty": b"\x03" + w16(0),
    },
    "wl_changed": {
        "add_delete": b"\x07" + w16(len(WL)) + WL
        + line(v3_answer(0x4A, b"\x00\x00\x01"), NOTHING, v3_answer(0x43, b"\x00\x00\x01"),
               v3_answer(0x42, b"\x00\x00\x01"), ALLOC_ACK, read_answer(8, 3, [1])),
        "silent": b"\x07" + w16(len(WL)) + WL,
        "bad_lines": b"\x05" + w16(len(WL_BAD)) + WL_BAD,
        "table_full_of_nothing": b"\x00" + w16(len(WL)) + WL + line(ALLOC_ACK),
    },
    "timezone": {
        "answer": b'{"status":"success","country":"Germany","timezone":"Europe/Berlin",'
        b'"offset":3600,"query":"203.0.113.7"}',
        "answer_spaced": b'{ "timezone" : "America/Argentina/Buenos_Aires" }',
        "answer_offset_zone": b'{"timezone":"Etc/GMT+3"}',
        "answer_cut": b'{"status":"success","timezone',
        "answer_hostile": b'{"timezone":"Europe/Berlin$(reboot);`id` | x\'\\"}',
        "table_line": b"\t{ 'Europe/Berlin', 'CET-1CEST,M3.5.0,M10.5.0/3' },\n",
        "table_line_angle": b"{ 'America/Sao Paulo', '<-03>3' },",
        "table_line_hostile": b"{ 'Europe/Berlin', 'CET-1; rm -rf /' },",
        "table_line_open": b"{ 'Europe/Berlin', 'CET-1",
        "search": b"Europe/Berlin CET-1CEST,M3.5.0,M10.5.0/3\nEurope.berlin",
    },
}


def main():
    for target, cases in SEEDS.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in cases.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    print("wrote", sum(len(c) for c in SEEDS.values()), "seeds")


if __name__ == "__main__":
    main()
