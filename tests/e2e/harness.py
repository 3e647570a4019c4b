"""End-to-end harness: a fresh sandbox root per scenario, the stand-ins first
on PATH, the daemon under libfaketime, and its console read line by line."""
import os
import queue
import re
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
    def start(self, start_time, speed=None, args=(), extra_env=None):
        """Starts the daemon with its clock at start_time ("2024-03-05 10:07:00", UTC)."""
        env = dict(os.environ)
        env.update({
            "DLZ655_ROOT": self.root,
            "PATH": STANDINS + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
            "TZ": "UTC",
            "LD_PRELOAD": faketime_lib(),
            "FAKETIME": "@%s%s" % (start_time, " x%g" % speed if speed else ""),
            "FAKETIME_DONT_RESET": "1",
            "FAKETIME_NO_CACHE": "1",
        })
        if extra_env:
            env.update(extra_env)
        self._stderr = open(self.path("/daemon.stderr"), "wb")
        self.proc = subprocess.Popen([EXE] + list(args), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self._stderr, env=env)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self.proc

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

    def matching(self, pattern):
        rx = re.compile(pattern)
        return [l for l in self.lines if rx.search(l)]

    def run_once(self, args, timeout=30):
        """Runs the daemon to its end (options that exit)."""
        env = dict(os.environ, DLZ655_ROOT=self.root,
                   PATH=STANDINS + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        return subprocess.run([EXE] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                              env=env, timeout=timeout)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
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
