"""RTU framing shared by every protocol of the simulator: CRC-16/MODBUS,
hex text, and finding request frames in the bytes read from a port."""

MAX_FRAME = 256  # longest frame tried when a protocol cannot tell a length


def _table():
    table = []
    for i in range(256):
        crc = i
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        table.append(crc)
    return table


_TABLE = _table()


def crc16(data):
    """CRC-16/MODBUS (reflected 0xA001, init 0xFFFF); the low byte goes first on the wire."""
    crc = 0xFFFF
    for b in data:
        crc = (crc >> 8) ^ _TABLE[(crc ^ b) & 0xFF]
    return crc


def with_crc(body):
    crc = crc16(body)
    return bytes(body) + bytes((crc & 0xFF, crc >> 8))


def crc_ok(frame):
    return len(frame) >= 4 and crc16(frame[:-2]) == (frame[-2] | frame[-1] << 8)


def hexstr(data):
    return " ".join("%02X" % b for b in data)


def parse_hex(text):
    """"01 03 0a" or "01030A" -> bytes; ValueError on anything else."""
    compact = "".join(str(text).split())
    if len(compact) % 2:
        raise ValueError("odd number of hex digits in %r" % text)
    return bytes.fromhex(compact)


def find_frame(buf, lengths):
    """First frame with a correct CRC in buf, as (start, length), or None.

    lengths(buf, i) gives the candidate lengths of a frame starting at i:
    a list (empty when no frame can start there, or when the bytes that
    tell the length have not arrived yet), or None when the protocol does
    not know the shape, in which case every length up to MAX_FRAME is tried.
    """
    for i in range(0, len(buf) - 3):
        cands = lengths(buf, i)
        if cands is None:
            # One running CRC per start, so that trying every length stays cheap.
            crc = 0xFFFF
            for j in range(i, min(len(buf), i + MAX_FRAME) - 2):
                crc = (crc >> 8) ^ _TABLE[(crc ^ buf[j]) & 0xFF]
                if j > i and crc == (buf[j + 1] | buf[j + 2] << 8):
                    return i, j - i + 3
            continue
        for n in cands:
            if i + n <= len(buf) and crc_ok(buf[i:i + n]):
                return i, n
    return None
