"""Fault injection per device: which faults apply to a request (by its
number and function code), and how they shape the answer into timed writes."""
import random

from protocols import ScenarioError
from rtu import parse_hex

KINDS = ("silent", "noise", "split", "bad_crc", "delay", "exception")


class Fault:
    def __init__(self, spec, where):
        if not isinstance(spec, dict) or spec.get("kind") not in KINDS:
            raise ScenarioError("%s: a fault needs \"kind\", one of %s" % (where, ", ".join(KINDS)))
        self.kind = spec["kind"]
        self.first = _int(spec, "from", 1, where)
        self.last = _int(spec, "to", None, where)
        self.function = _int(spec, "function", None, where)
        self.noise = None
        self.noise_count = 0
        if self.kind == "noise":
            if "bytes" in spec:
                try:
                    self.noise = parse_hex(spec["bytes"])
                except ValueError as e:
                    raise ScenarioError("%s: noise bytes: %s" % (where, e))
            else:
                self.noise_count = _int(spec, "count", 3, where)
        self.at = _int(spec, "at", None, where)            # split: bytes in the first part
        self.pause = _int(spec, "pause_ms", 300, where) / 1000.0
        self.delay = _int(spec, "ms", 0, where) / 1000.0   # delay
        self.code = _int(spec, "code", 6, where)            # exception (6: device busy)

    def applies(self, reqno, function):
        return (reqno >= self.first and (self.last is None or reqno <= self.last)
                and (self.function is None or self.function == function))


def _int(spec, key, default, where):
    v = spec.get(key, default)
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

    def begin(self, function):
        """Counts one request addressed to the device; the faults that apply to it."""
        self.requests += 1
        return Active([f for f in self.faults if f.applies(self.requests, function)],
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
