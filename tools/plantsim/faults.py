"""Fault injection per device: which faults apply to a request (by its
number, its function code, the time since the start or a flag file), and
how they shape the answer into timed writes."""
import os
import random
import time

from protocols import ScenarioError
from rtu import parse_hex, with_crc

KINDS = ("silent", "noise", "split", "bad_crc", "delay", "exception", "other_address")

# Flag files ("while_file") are relative to this folder: the scenario's.
BASE_DIR = "."
# Seconds of "from_s" / "to_s" count from here (the simulator's start).
START = time.monotonic()


def set_base(folder):
    global BASE_DIR
    BASE_DIR = folder


def elapsed():
    return time.monotonic() - START


class Window:
    """When something applies: requests number `from`..`to` (a count kept by
    the owner), seconds `from_s`..`to_s` since the start, while the flag
    file `while_file` exists, for one function code and for requests that
    start at one register; all that are given."""

    def __init__(self, desc, where):
        if not isinstance(desc, dict):
            raise ScenarioError("%s must be an object" % where)
        self.first = _int(desc, "from", 1, where)
        self.last = _int(desc, "to", None, where)
        self.from_s = _seconds(desc, "from_s", where)
        self.to_s = _seconds(desc, "to_s", where)
        self.function = _int(desc, "function", None, where)
        self.register = _int(desc, "register", None, where)
        flag = desc.get("while_file")
        if flag is not None and (not isinstance(flag, str) or not flag):
            raise ScenarioError("%s: while_file must be a file name" % where)
        self.flag = flag

    def applies(self, reqno, function=None, register=None):
        if reqno < self.first or (self.last is not None and reqno > self.last):
            return False
        if self.function is not None and self.function != function:
            return False
        if self.register is not None and self.register != register:
            return False
        if self.from_s is not None or self.to_s is not None:
            t = elapsed()
            if (self.from_s is not None and t < self.from_s) or (self.to_s is not None and t >= self.to_s):
                return False
        if self.flag is not None and not os.path.exists(os.path.join(BASE_DIR, self.flag)):
            return False
        return True


class Fault(Window):
    def __init__(self, desc, where):
        if not isinstance(desc, dict) or desc.get("kind") not in KINDS:
            raise ScenarioError("%s: a fault needs \"kind\", one of %s" % (where, ", ".join(KINDS)))
        super().__init__(desc, where)
        self.kind = desc["kind"]
        self.noise = None
        self.noise_count = 0
        if self.kind == "noise":
            if "bytes" in desc:
                try:
                    self.noise = parse_hex(desc["bytes"])
                except ValueError as e:
                    raise ScenarioError("%s: noise bytes: %s" % (where, e))
            else:
                self.noise_count = _int(desc, "count", 3, where)
        self.at = _int(desc, "at", None, where)            # split: bytes in the first part
        self.pause = _int(desc, "pause_ms", 300, where) / 1000.0
        self.delay = _int(desc, "ms", 0, where) / 1000.0   # delay
        self.code = _int(desc, "code", 6, where)            # exception (6: device busy)
        self.address = _int(desc, "address", 0, where)      # other_address: who seems to answer
        if self.kind == "other_address" and not 0 <= self.address <= 255:
            raise ScenarioError("%s: address must be 0..255" % where)


def _int(desc, key, default, where):
    v = desc.get(key, default)
    if v is None:
        return None
    if isinstance(v, str):
        try:
            v = int(v, 0)
        except ValueError:
            raise ScenarioError("%s: %s must be a number, not %r" % (where, key, v))
    if not isinstance(v, int) or isinstance(v, bool) or v < 0:
        raise ScenarioError("%s: %s must be a number >= 0, not %r" % (where, key, v))
    return v


def _seconds(desc, key, where):
    v = desc.get(key)
    if v is None:
        return None
    if isinstance(v, bool) or not isinstance(v, (int, float)) or v < 0:
        raise ScenarioError("%s: %s must be a number of seconds >= 0, not %r" % (where, key, v))
    return float(v)


class FaultPlan:
    """The faults of one device and its count of requests (1 for the first)."""

    def __init__(self, specs, where):
        if specs is None:
            specs = []
        if not isinstance(specs, list):
            raise ScenarioError("%s: \"faults\" must be a list" % where)
        self.faults = [Fault(s, "%s fault %d" % (where, k + 1)) for k, s in enumerate(specs)]
        self.requests = 0
        self.where = where

    def begin(self, function, register=None):
        """Counts one request addressed to the device; the faults that apply to it."""
        self.requests += 1
        return Active([f for f in self.faults if f.applies(self.requests, function, register)],
                      "%s#%d" % (self.where, self.requests))


class Active:
    def __init__(self, faults, seed):
        self.faults = faults
        self.seed = seed
        self.silent = any(f.kind == "silent" for f in faults)
        exc = [f.code for f in faults if f.kind == "exception"]
        self.exception = exc[0] if exc else None

    def kinds(self):
        return [f.kind for f in self.faults]

    def shape(self, answer):
        """The writes for an answer: list of (seconds after the previous write, dir, bytes, extra)."""
        if self.silent or not answer:
            return []
        steps = []
        wait = sum(f.delay for f in self.faults if f.kind == "delay")
        for f in self.faults:
            if f.kind == "noise":
                # Seeded by device and request number, so every run sends the same bytes.
                data = f.noise if f.noise is not None else \
                    bytes(random.Random(self.seed).randrange(256) for _ in range(f.noise_count))
                if data:
                    steps.append((wait, "tx-noise", data, {}))
                    wait = 0.0
        other = [f.address for f in self.faults if f.kind == "other_address"]
        if other:
            # A well-formed answer, but from another slave.
            answer = with_crc(bytes((other[0],)) + answer[1:-2])
        if any(f.kind == "bad_crc" for f in self.faults):
            answer = answer[:-2] + bytes((answer[-2] ^ 0xFF, answer[-1] ^ 0x5A))
        extra = {"fault": self.kinds()} if self.faults else {}
        split = [f for f in self.faults if f.kind == "split"]
        if split and len(answer) > 1:
            at = split[0].at if split[0].at is not None else len(answer) // 2
            at = min(max(at, 1), len(answer) - 1)
            steps.append((wait, "tx", answer[:at], dict(extra, part=[1, 2])))
            steps.append((split[0].pause, "tx", answer[at:], dict(extra, part=[2, 2])))
        else:
            steps.append((wait, "tx", answer, extra))
        return steps
