#!/usr/bin/python3
"""Plant simulator: plays the plant's field devices on pseudo-terminals
linked as $ROOT/dev/ttyUSB0..3, driven by a JSON scenario, and logs every
frame it receives and sends.  See README.md."""
import argparse
import errno
import fcntl
import json
import os
import select
import signal
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import faults  # noqa: E402
import protocols  # noqa: E402
import rtu  # noqa: E402
from protocols import ScenarioError  # noqa: E402

IDLE_FLUSH = 0.25     # bytes that formed no frame after this much silence are noise
EIO_BACKOFF = 0.05    # pause before reading a master again after EIO
FLAG_POLL = 0.05      # how often an unplug flag file is looked for
READ_SIZE = 4096


class FrameLog:
    """JSON lines: {"t", "port", "dir", "hex"} plus extras; flushed per line."""

    def __init__(self, path):
        self.f = open(path, "w", buffering=1) if path else None

    def write(self, port, direction, data, **extra):
        if self.f is None:
            return
        rec = {"t": round(time.monotonic(), 6), "port": port, "dir": direction,
               "hex": rtu.hexstr(data)}
        rec.update(extra)
        self.f.write(json.dumps(rec) + "\n")

    def close(self):
        if self.f is not None:
            self.f.close()


def set_raw(fd):
    """Raw 8-bit line: no echo, no CR/NL translation, no output processing."""
    attrs = termios.tcgetattr(fd)
    attrs[0] = 0                                   # iflag
    attrs[1] = 0                                   # oflag
    attrs[2] = (attrs[2] & ~(termios.CSIZE | termios.PARENB)) | termios.CS8 | termios.CREAD | termios.CLOCAL
    attrs[3] = 0                                   # lflag
    attrs[6][termios.VMIN] = 1
    attrs[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


class Port:
    def __init__(self, number, handler, root, log, unplug_file=None):
        self.number = number
        self.handler = handler
        self.log = log
        self.link = os.path.join(root, "dev", "ttyUSB%d" % (number - 1))
        # While this flag file (next to the scenario) exists the adapter is
        # out: no pty, no link. The devices behind it keep their state.
        self.unplug_file = unplug_file
        self.master = self.slave = None
        self.slave_name = None
        self.rx = bytearray()
        self.rx_time = 0.0
        self.out = bytearray()
        self.pending = []       # (due, dir, bytes, extra), in write order
        self.last_due = 0.0
        self.blocked_until = 0.0
        self.open_pty()

    def open_pty(self):
        self.master, self.slave = os.openpty()
        # The slave stays open here: with no slave open, reads on the master
        # fail with EIO each time the daemon closes its side.
        set_raw(self.slave)
        fl = fcntl.fcntl(self.master, fcntl.F_GETFL)
        fcntl.fcntl(self.master, fcntl.F_SETFL, fl | os.O_NONBLOCK)
        self.slave_name = os.ttyname(self.slave)

    @property
    def plugged(self):
        return self.master is not None

    def wants_plugged(self):
        return self.unplug_file is None or \
            not os.path.exists(os.path.join(faults.BASE_DIR, self.unplug_file))

    def unplug(self):
        """As a USB adapter pulled out: closing the master hangs up the
        daemon's side (its reads give end of file, its writes EIO), and the
        device name goes away. What was on its way is lost."""
        self.remove_link()
        os.close(self.master)
        os.close(self.slave)
        self.master = self.slave = None
        self.rx.clear()
        self.out.clear()
        self.pending.clear()
        self.last_due = 0.0
        self.log.write(self.number, "unplug", b"")

    def plug(self):
        """The adapter back: a new line under the same device name."""
        self.open_pty()
        self.make_link()
        self.log.write(self.number, "plug", b"")

    def make_link(self):
        os.makedirs(os.path.dirname(self.link), exist_ok=True)
        tmp = self.link + ".plantsim-%d" % os.getpid()
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(self.slave_name, tmp)
        os.replace(tmp, self.link)     # replaces a stale link in one step

    def remove_link(self):
        try:
            if os.readlink(self.link) == self.slave_name:
                os.unlink(self.link)
        except OSError:
            pass

    def close(self):
        if not self.plugged:
            return
        self.remove_link()
        os.close(self.master)
        os.close(self.slave)
        self.master = self.slave = None

    # -- receiving ---------------------------------------------------------
    def on_readable(self, now):
        try:
            data = os.read(self.master, READ_SIZE)
        except OSError as e:
            if e.errno == errno.EIO:
                self.blocked_until = now + EIO_BACKOFF
                return
            if e.errno in (errno.EAGAIN, errno.EINTR):
                return
            raise
        if not data:
            return
        self.rx += data
        self.rx_time = now
        self.scan(now)

    def scan(self, now):
        while True:
            found = rtu.find_frame(self.rx, self.handler.lengths)
            if found is None:
                break
            start, n = found
            if start:
                self.log.write(self.number, "rx-noise", self.rx[:start])
            frame = bytes(self.rx[start:start + n])
            del self.rx[:start + n]
            self.log.write(self.number, "rx", frame)
            self.on_frame(frame, now)
        # A start with MAX_FRAME bytes behind it has had every chance.
        dead = len(self.rx) - rtu.MAX_FRAME
        if dead > 0:
            self.log.write(self.number, "rx-noise", self.rx[:dead])
            del self.rx[:dead]

    def flush_noise(self):
        if self.rx:
            self.log.write(self.number, "rx-noise", self.rx)
            self.rx.clear()

    def on_frame(self, frame, now):
        exchange = getattr(self.handler, "exchange", None)
        if exchange is not None:
            # Handlers whose answers may come from several devices at once
            # apply the faults themselves.
            result = exchange(frame)
            if result is None:
                return
            active, answer, note = result
        else:
            dev = self.handler.device_for(frame)
            if dev is None:
                broadcast = getattr(self.handler, "broadcast", None)
                if broadcast:
                    broadcast(frame)
                return
            register_of = getattr(self.handler, "register_of", None)
            active = dev.faults.begin(frame[1], register_of(frame) if register_of else None)
            if active.silent:
                return
            answer = self.handler.answer(dev, frame, active)
            note = None
        due = max(now, self.last_due)
        for wait, direction, data, extra in active.shape(answer):
            due += wait
            if note and direction == "tx":
                extra = dict(extra, **note)
            self.pending.append((due, direction, data, extra))
        self.last_due = due

    # -- sending -----------------------------------------------------------
    def next_due(self):
        return self.pending[0][0] if self.pending else None

    def release(self, now):
        while self.pending and self.pending[0][0] <= now:
            _, direction, data, extra = self.pending.pop(0)
            self.log.write(self.number, direction, data, **extra)
            self.out += data
        self.flush_out()

    def flush_out(self):
        while self.out:
            try:
                n = os.write(self.master, self.out)
            except OSError as e:
                if e.errno in (errno.EAGAIN, errno.EINTR):
                    return
                if e.errno == errno.EIO:
                    self.out.clear()   # nobody to hear it
                    return
                raise
            del self.out[:n]


def load_scenario(path):
    try:
        with open(path) as f:
            scenario = json.load(f)
    except (OSError, ValueError) as e:
        raise ScenarioError("cannot read scenario %s: %s" % (path, e))
    if not isinstance(scenario, dict) or not isinstance(scenario.get("ports"), dict) \
            or not scenario["ports"]:
        raise ScenarioError("scenario needs \"ports\": {\"1\": {...}, ...}")
    return scenario


def build_handlers(scenario):
    """The handler of each port, and its unplug flag file (or None)."""
    handlers = {}
    unplug = {}
    for key, config in scenario["ports"].items():
        try:
            number = int(key)
        except ValueError:
            number = 0
        if not 1 <= number <= 4:
            raise ScenarioError("port %r: ports are \"1\" to \"4\" (ttyUSB0 to ttyUSB3)" % key)
        if not isinstance(config, dict):
            raise ScenarioError("port %s must be an object" % key)
        flag = config.get("unplug_file")
        if flag is not None and (not isinstance(flag, str) or not flag or "/" in flag):
            raise ScenarioError("port %s: unplug_file must be a file name" % key)
        unplug[number] = flag
        handlers[number] = protocols.create(config.get("protocol", "modbus"), number, config)
    return handlers, unplug


def catch_stop_signals():
    """A list that fills on SIGTERM/SIGINT/SIGHUP, and a descriptor that
    becomes readable then, so that poll() wakes up."""
    stop_r, stop_w = os.pipe()
    for fd in (stop_r, stop_w):
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
    signal.set_wakeup_fd(stop_w)
    stopping = []

    def on_signal(signum, _frame):
        stopping.append(signum)

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    return stopping, stop_r


def exit_with_parent():
    """Asks Linux for SIGTERM when the parent ends, so that a test runner
    that dies leaves no simulator behind."""
    import ctypes
    parent = os.getppid()
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM, 0, 0, 0)   # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        print("plantsim: --exit-with-parent unsupported here", file=sys.stderr)
    if os.getppid() != parent:                   # it ended before the request
        os.kill(os.getpid(), signal.SIGTERM)


def run(ports, stopping, stop_r):
    poller = select.poll()
    poller.register(stop_r, select.POLLIN)
    print("plantsim ready", flush=True)
    while not stopping:
        now = time.monotonic()
        deadlines = []
        for p in ports:
            if p.unplug_file is not None:
                if p.plugged and not p.wants_plugged():
                    try:
                        poller.unregister(p.master)
                    except KeyError:
                        pass
                    p.unplug()
                elif not p.plugged and p.wants_plugged():
                    p.plug()
                deadlines.append(now + FLAG_POLL)
            if not p.plugged:
                continue
            mask = 0
            if p.blocked_until <= now:
                mask |= select.POLLIN
            else:
                deadlines.append(p.blocked_until)
            if p.out:
                mask |= select.POLLOUT
            if mask:
                poller.register(p.master, mask)
            else:
                try:
                    poller.unregister(p.master)
                except KeyError:
                    pass
            if p.next_due() is not None:
                deadlines.append(p.next_due())
            if p.rx:
                deadlines.append(p.rx_time + IDLE_FLUSH)
        watch = {p.master: p for p in ports if p.plugged}
        timeout = None
        if deadlines:
            timeout = max(0, int((min(deadlines) - now) * 1000) + 1)
        events = poller.poll(timeout)
        now = time.monotonic()
        for fd, ev in events:
            if fd == stop_r:
                try:
                    os.read(stop_r, 64)
                except OSError:
                    pass
                continue
            p = watch.get(fd)
            if p is None:
                continue
            if ev & (select.POLLIN | select.POLLERR | select.POLLHUP):
                p.on_readable(now)
            if ev & select.POLLOUT:
                p.flush_out()
        for p in ports:
            if not p.plugged:
                continue
            p.release(now)
            if p.rx and now - p.rx_time >= IDLE_FLUSH:
                p.flush_noise()


def main(argv=None):
    ap = argparse.ArgumentParser(description="Plays the plant's field devices on pseudo-terminals.")
    ap.add_argument("scenario", help="scenario file (JSON)")
    ap.add_argument("--root", default=os.environ.get("DLZ655_ROOT", ""),
                    help="sandbox root; links go to ROOT/dev/ttyUSBn (default $DLZ655_ROOT)")
    ap.add_argument("--log", help="frame log (JSON lines); overrides the scenario's \"log\"")
    ap.add_argument("--exit-with-parent", action="store_true",
                    help="stop (as on SIGTERM) when the process that started it ends")
    args = ap.parse_args(argv)

    if not args.root:
        # Never link over the host's own /dev/ttyUSBn.
        print("plantsim: no sandbox root (set DLZ655_ROOT or --root)", file=sys.stderr)
        return 2
    faults.set_base(os.path.dirname(os.path.abspath(args.scenario)))
    try:
        scenario = load_scenario(args.scenario)
        handlers, unplug = build_handlers(scenario)
    except ScenarioError as e:
        print("plantsim: %s" % e, file=sys.stderr)
        return 2
    log_path = args.log or scenario.get("log")
    if log_path and not os.path.isabs(log_path):
        log_path = os.path.join(os.path.dirname(os.path.abspath(args.scenario)), log_path)
    try:
        log = FrameLog(log_path)
    except OSError as e:
        print("plantsim: cannot write the frame log: %s" % e, file=sys.stderr)
        return 2

    # Caught before the first link exists, so that a stop always removes them.
    stopping, stop_r = catch_stop_signals()
    if args.exit_with_parent:
        exit_with_parent()
    ports = []
    try:
        for number in sorted(handlers):
            port = Port(number, handlers[number], os.path.abspath(args.root), log,
                        unplug[number])
            ports.append(port)
            if port.wants_plugged():
                port.make_link()
            else:
                port.close()
    except OSError as e:
        print("plantsim: cannot set up port %d: %s" % (number, e), file=sys.stderr)
        for p in ports:
            p.close()
        log.close()
        return 2
    try:
        run(ports, stopping, stop_r)
    finally:
        for p in ports:
            p.close()
        log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
