"""End-to-end harness: a fresh sandbox root per scenario, the stand-ins first
on PATH, the daemon under libfaketime, and its console read line by line."""
import os
import queue
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time

SOURCE_DIR = os.environ.get("DLZ655_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
EXE = os.environ.get("DLZ655_EXE", os.path.join(SOURCE_DIR, "build", "dlz655.exe"))
STANDINS = os.path.join(SOURCE_DIR, "tools", "standins")
# A foreign build runs under this (qemu-user), set by the cross build trees.
EMULATOR = shlex.split(os.environ.get("DLZ655_EMULATOR", ""))
FAKETIME_LIBS = ("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                 "/usr/lib/faketime/libfaketime.so.1")


def faketime_lib():
    for path in FAKETIME_LIBS:
        if os.path.exists(path):
            return path
    import glob
    found = glob.glob("/usr/lib/*/faketime/libfaketime.so.1")
    if found:
        return found[0]
    raise RuntimeError("libfaketime not found (Debian package faketime)")


def model_line(index, addr, devid, port, model):
    return "%04d Addr:%03d DEVID:%d Port:COM%d Model:%s" % (index, addr, devid, port, model)


class Sandbox:
    """A sandbox root with the daemon's fixed folders; removed on close()."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="dlz655-e2e-")
        for d in ("usr/home", "tmp", "etc/config", "etc/init.d", "dev"):
            os.makedirs(self.path("/" + d), exist_ok=True)
        self.proc = None
        self.lines = []
        self._queue = queue.Queue()
        self._reader = None
        self._stderr = None
        self._wrapped = False

    # -- files -----------------------------------------------------------
    def path(self, logical):
        return self.root + logical

    def write(self, logical, content, mode="w"):
        full = self.path(logical)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, mode) as f:
            f.write(content)

    def read(self, logical, mode="r"):
        with open(self.path(logical), mode) as f:
            return f.read()

    def exists(self, logical):
        return os.path.lexists(self.path(logical))

    def makedirs(self, logical):
        os.makedirs(self.path(logical), exist_ok=True)

    def model_list(self, records):
        """records: iterable of (index, addr, devid, port, model) or raw lines."""
        lines = [r if isinstance(r, str) else model_line(*r) for r in records]
        self.write("/usr/home/ModelList", "".join(l + "\n" for l in lines))

    def uci(self, package, sections):
        """sections: list of (type, name or None, {option: value})."""
        out = []
        for stype, name, options in sections:
            out.append("config %s%s" % (stype, " '%s'" % name if name else ""))
            for key, value in options.items():
                out.append("\toption %s '%s'" % (key, value))
            out.append("")
        self.write("/etc/config/" + package, "\n".join(out) + "\n")

    def dlsetting(self, sms=None, comport=None):
        self.uci("dlsetting", [("sms", None, sms or {}), ("comport", None, comport or {})])

    # -- the daemon ------------------------------------------------------
    def start(self, start_time, speed=None, args=(), extra_env=None, wrapper=(), file_size=None,
              settable=False):
        """Starts the daemon with its clock at start_time ("2024-03-05 10:07:00", UTC);
        with start_time None on the real clock (a static or emulated binary).
        wrapper: a command that runs it (its process is then the one stopped).
        file_size: a limit in bytes on every file it writes (RLIMIT_FSIZE), set
        by prlimit, which then becomes the daemon itself.
        settable: the clock is read from a file, so that set_clock can move it."""
        env = dict(os.environ)
        env.update({
            "DLZ655_ROOT": self.root,
            "PATH": STANDINS + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
            "TZ": "UTC",
        })
        if start_time is not None:
            env.update({
                "LD_PRELOAD": faketime_lib(),
                "FAKETIME": "@%s%s" % (start_time, " x%g" % speed if speed else ""),
                "FAKETIME_DONT_RESET": "1",
                "FAKETIME_NO_CACHE": "1",
            })
        if settable:
            # libfaketime prefers the variable to the file.
            self._speed = speed or 1
            self._clock_file = self.path("/faketime")
            self._write_clock(env.pop("FAKETIME"))
            env["FAKETIME_TIMESTAMP_FILE"] = self._clock_file
            self._started = time.monotonic()
        if extra_env:
            env.update(extra_env)
        self._stderr = open(self.path("/daemon.stderr"), "wb")
        self._wrapped = bool(wrapper)
        limit = ["prlimit", "--fsize=%d" % file_size, "--"] if file_size is not None else []
        self.proc = subprocess.Popen(list(wrapper) + limit + EMULATOR + [EXE] + list(args),
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self._stderr, env=env)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self.proc

    def _write_clock(self, setting):
        aside = self._clock_file + ".new"
        with open(aside, "w") as f:
            f.write(setting + "\n")
        os.rename(aside, self._clock_file)   # never read half-written

    def set_clock(self, stamp):
        """Sets the clock of a daemon started settable to stamp ("2024-03-05
        11:01:10", UTC) from now on, at its speed. The file's start time counts
        from the daemon's start: it is set back by the time run since."""
        import calendar
        run = (time.monotonic() - self._started) * self._speed
        at = calendar.timegm(time.strptime(stamp, "%Y-%m-%d %H:%M:%S")) - run
        self._write_clock("@%s x%g" % (time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(at)),
                                       self._speed))

    def _read(self):
        for raw in self.proc.stdout:
            self._queue.put(raw.decode("utf-8", "replace").rstrip("\n"))
        self._queue.put(None)

    def wait_for(self, pattern, timeout=60.0, count=1):
        """Waits until `count` console lines match the regex; returns the last match."""
        rx = re.compile(pattern)
        seen = sum(1 for l in self.lines if rx.search(l))
        deadline = time.monotonic() + timeout
        while seen < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for %r (%d of %d seen); last lines:\n%s"
                                     % (pattern, seen, count, "\n".join(self.lines[-30:])))
            try:
                line = self._queue.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("daemon ended while waiting for %r; last lines:\n%s"
                                     % (pattern, "\n".join(self.lines[-30:])))
            self.lines.append(line)
            if rx.search(line):
                seen += 1
        return seen

    def wait_exit(self, timeout=60.0):
        """Waits until the daemon has ended (killed by a fault, say); its exit status."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("daemon still running after %g s; last lines:\n%s"
                                 % (timeout, "\n".join(self.lines[-30:])))
        self.stop()
        return self.proc.returncode

    def new_run(self):
        """Stops the daemon if it runs; the console lines of that run, which
        wait_for no longer counts, so that the daemon can be started again."""
        self.stop()
        lines, self.lines = self.lines, []
        return lines

    def matching(self, pattern):
        rx = re.compile(pattern)
        return [l for l in self.lines if rx.search(l)]

    def run_once(self, args, timeout=30):
        """Runs the daemon to its end (options that exit)."""
        env = dict(os.environ, DLZ655_ROOT=self.root,
                   PATH=STANDINS + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        return subprocess.run(EMULATOR + [EXE] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                              env=env, timeout=timeout)

    def _children(self):
        """Process ids of the wrapper's children (the daemon)."""
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                return [int(p) for p in f.read().split()]
        except OSError:
            return []

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            # Under a wrapper the daemon is signalled itself: a tracer that
            # is signalled lets its tracee go on, unwatched.
            targets = self._children() if self._wrapped else []
            for pid in targets:
                os.kill(pid, signal.SIGTERM)
            if not targets:
                self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                for pid in self._children() if self._wrapped else []:
                    os.kill(pid, signal.SIGKILL)
                self.proc.kill()
                self.proc.wait()
        if self._reader is not None:
            self._reader.join(timeout=10)
            while True:
                try:
                    line = self._queue.get_nowait()
                except queue.Empty:
                    break
                if line is not None:
                    self.lines.append(line)
        if self.proc is not None and self.proc.stdout is not None:
            self.proc.stdout.close()
        if self._stderr is not None:
            self._stderr.close()
            self._stderr = None

    def close(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


# -- faults ---------------------------------------------------------------------

def replacement_name(host_path):
    """Where the daemon writes a file that replaces host_path before it is
    renamed into place: .NAME.tmp in the same folder."""
    folder, name = os.path.split(host_path)
    return os.path.join(folder, "." + name + ".tmp")


def killed_at_write(case, box, logical_paths):
    """A wrapper for Sandbox.start that kills the daemon with SIGKILL at the
    first write to any of the files (or to a replacement of one): the moment
    the file is truncated or begun anew. strace's fault injection does it
    at that system call; the test is skipped where strace cannot trace."""
    probe = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "true"],
                           capture_output=True) if shutil.which("strace") else None
    if probe is None or probe.returncode != 0:
        case.skipTest("strace cannot trace here (Debian package strace)")
    calls = "write,writev,pwrite64,rename,renameat,renameat2"
    # Only the daemon is traced (no -f): the tools it runs write none of
    # these files. (--seccomp-bpf would be cheaper, but strace 6.1 then
    # injects nothing for a -P path.)
    argv = ["strace", "-qq", "-o", "/dev/null",
            "-e", "trace=" + calls, "-e", "inject=%s:signal=KILL" % calls]
    for logical in logical_paths:
        host = box.path(logical)
        argv += ["-P", host, "-P", replacement_name(host)]
    return argv


def mount_small_storage(case, box, logical, size_kb):
    """A tmpfs of size_kb at the logical folder (made if missing), unmounted
    at cleanup; the test is skipped where mounting is not allowed."""
    box.makedirs(logical)
    target = box.path(logical)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk" % size_kb, "tmpfs", target],
                       capture_output=True)
    if r.returncode != 0:
        case.skipTest("cannot mount a tmpfs here: %s" % r.stderr.decode(errors="replace").strip())

    def unmount():
        if subprocess.run(["umount", target], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", target], capture_output=True)
    case.addCleanup(unmount)


def fill(box, logical):
    """Fills the storage that holds the logical folder with one file
    (logical/filler) until it refuses more; the file's name."""
    name = logical.rstrip("/") + "/filler"
    block = b"\0" * 4096
    with open(box.path(name), "wb", buffering=0) as f:
        try:
            while True:
                f.write(block)
        except OSError:
            pass
    return name


# -- the native family against the plant simulator ---------------------------

def native_plant(box, sample_time=1, delay_us=2000000):
    """The native family on COM1 (first address 1), 9600 8N1, both answer
    budgets delay_us (GetRespond waits in 200 ms steps of the daemon's clock)."""
    box.dlsetting(sms={"sample_time": str(sample_time), "delay_time_1": str(delay_us),
                       "delay_time_2": str(delay_us)},
                  comport={"com1_baud": "9600", "com1_data_bits": "8", "com1_parity": "None",
                           "com1_stop_bits": "1"})
    box.model_list([(0, 1, 1, 1, "Morvek")])
    box.makedirs("/tmp/test")   # the RAM storage root, as on the gateway


def start_plant(case, box, scenario):
    """Starts the simulator in the sandbox; on cleanup the daemon is stopped
    first, then the simulator (each by its process id)."""
    import sys
    sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "plantsim"))
    from simctl import PlantSim
    sim = PlantSim(box.root, scenario)
    sim.start()
    case.addCleanup(sim.stop)
    case.addCleanup(box.stop)
    return sim


def white_list_text(entries, maxid=0):
    """A white-list file as the daemon writes it: entries of (serial text,
    device code, ok time); the checksum is the sum of all serial bytes."""
    checksum = sum(sum(bytes.fromhex(sn)) for sn, _, _ in entries)
    out = "count=%d\nchecksum=0x%04X\nmaxid=%d\n" % (len(entries), checksum, maxid)
    for sn, code, ok_time in entries:
        out += "%s %08X %010d\n" % (sn, code & 0xFFFFFFFF, ok_time)
    return out


WHITE_LIST_LINE = re.compile(r"^([0-9A-F]{16}) ([0-9A-F]{8}) (\d{10})$")


def white_list_entries(text):
    """(serial, device code, ok time) of each serial line; device codes as
    signed numbers. Lines of another shape are left out."""
    entries = []
    for line in text.split("\n")[3:]:
        m = WHITE_LIST_LINE.match(line)
        if m:
            code = int(m.group(2), 16)
            entries.append((m.group(1), code - (1 << 32) if code >= 1 << 31 else code,
                            int(m.group(3))))
    return entries


def epoch(stamp):
    """Seconds since the epoch of "2024-03-05 10:09:58" (UTC)."""
    import calendar
    return calendar.timegm(time.strptime(stamp, "%Y-%m-%d %H:%M:%S"))


def requests(sim, code=None):
    """The request frames the simulator received, as bytes, optionally only
    those with one function code."""
    out = []
    for f in sim.frames(dir="rx"):
        frame = bytes.fromhex(f["hex"])
        if code is None or frame[1] == code:
            out.append(frame)
    return out


def segments(lines, marker):
    """The console cut at each line equal to marker: the lines after each."""
    parts = []
    for line in lines:
        if line == marker:
            parts.append([])
        elif parts:
            parts[-1].append(line)
    return parts


# -- outside services for the time look-up ------------------------------------

class Endless:
    """A body that never ends: head, then chunk after chunk (a pause of
    `pause` seconds after each), sent without a length, so that only the
    client can end it."""

    def __init__(self, head=b"", chunk=b"x" * 65536, pause=0.002):
        self.head = head.encode() if isinstance(head, str) else head
        self.chunk = chunk
        self.pause = pause


class WebServer:
    """A local HTTP server (127.0.0.1, a free port) serving the given paths
    (text, bytes or an Endless body); while `down` it answers nothing (the
    connection is closed at once)."""

    def __init__(self, files):
        import http.server
        self.files = dict(files)
        self.down = False
        self.closed = False
        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def stream(self, body):
                self.send_response(200)
                self.end_headers()
                try:
                    self.wfile.write(body.head)
                    while not owner.closed:
                        self.wfile.write(body.chunk)
                        time.sleep(body.pause)
                except OSError:
                    pass    # the client gave up
                self.close_connection = True

            def do_GET(self):
                owner.requests.append(self.path)
                body = owner.files.get(self.path)
                if owner.down:
                    self.close_connection = True
                    return
                if body is None:
                    self.send_error(404)
                    return
                if isinstance(body, Endless):
                    self.stream(body)
                    return
                data = body.encode() if isinstance(body, str) else body
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    self.wfile.write(data)
                except OSError:
                    pass    # the client gave up (a download refused for its size)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self._thread.start()

    def close(self):
        self.closed = True
        self.httpd.shutdown()
        self.httpd.server_close()


class TmpUse:
    """Samples the bytes held in the sandbox's /tmp (every file below it)
    until stopped; peak is the largest sum seen."""

    def __init__(self, box):
        self.top = box.path("/tmp")
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _size(self):
        total = 0
        for folder, _, names in os.walk(self.top):
            for name in names:
                try:
                    total += os.lstat(os.path.join(folder, name)).st_size
                except OSError:
                    pass
        return total

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, self._size())
            time.sleep(0.01)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


def time_services(case, box, files, ntp_servers=(), ntpd_delays=None):
    """A web server with the geolocation answer and the tables, the INI file
    naming it, the system package with its NTP servers, and the system
    service stand-in. What the stand-ins did is in box.standin_log()."""
    web = WebServer(files)
    case.addCleanup(web.close)
    box.write("/usr/home/Z655.ini", "[morvek]\ntimezone_service = %s/json\n"
              "timezone_table = %s/tzdata.lua\ntimezone_db = %s/timezones.db\n"
              % (web.url, web.url, web.url))
    box.uci("system", [("system", None, {"hostname": "gw"}), ("timeserver", "ntp", {})])
    if ntp_servers:
        text = box.read("/etc/config/system").rstrip("\n") + "\n"
        text += "".join("\tlist server '%s'\n" % s for s in ntp_servers)
        box.write("/etc/config/system", text)
    if ntpd_delays:
        box.write("/etc/ntpd-standin", "".join("%s %s\n" % kv for kv in ntpd_delays.items()))
    system = box.path("/etc/init.d/system")
    shutil.copy(os.path.join(STANDINS, "system"), system)
    os.chmod(system, 0o755)
    return web


def standin_log(box):
    return box.read("/standin.log").splitlines() if box.exists("/standin.log") else []
