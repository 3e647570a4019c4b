"""Operator request files in the end-to-end scenarios: dropping one into
the sandbox's "/tmp" as the gateway's other software does, and the frames
of the coordinator commands that the requests send."""
import os

from harness import white_list_text
from slotfiles import allocation, read, removal  # noqa: F401  (re-exported)

import sys
from harness import SOURCE_DIR
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "plantsim"))
from rtu import with_crc  # noqa: E402

POLL_START = "==== Run main GetAllData start ===="
CYCLE_END = "======= main loop end ======="
WL_CHANGED = "/tmp/WL_Changed"
TODO = "/tmp/TODOList"


def drop(box, logical, text):
    """Writes the request file whole (aside, then renamed into place)."""
    tmp = box.path(logical + ".writing")
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, box.path(logical))


def v3(code, *body):
    """A generation-3 command: 01, code, length, the body, CRC."""
    return with_crc(bytes((0x01, code, len(body) + 5)) + bytes(body))


def change(code, serial):
    """The add (0x42) or delete (0x43) frame of one serial."""
    return v3(code, *bytes(7), 0, 1, 8, *bytes.fromhex(serial))


REJOIN_NETWORK = v3(0x4A, *bytes(5), 0xFF, 0xFF, 0, 0, 0)
REJOIN = v3(0x4E, *bytes(5), 0, 0x01, 0, 0, 0)
CLEAR = v3(0x40, *bytes(5), 0xFF, 0, 0, 0, 0)
STATUS = v3(0x32, *bytes(8), 0x05)


def write_list(box, serials, codes, start_epoch, generation=2):
    name = "/usr/home/White-List.txt" if generation == 2 else "/usr/home/White-List_V3.txt"
    box.write(name, white_list_text([(s, c, start_epoch) for s, c in zip(serials, codes)]))


def index_of(frames, sequence):
    """Where the frames of sequence follow each other in frames, or -1."""
    n = len(sequence)
    for k in range(len(frames) - n + 1):
        if frames[k:k + n] == sequence:
            return k
    return -1
