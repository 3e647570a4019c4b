"""Starting and stopping the plant simulator from a test.

    from simctl import PlantSim
    with PlantSim(root, scenario_dict) as sim:   # returns once "plantsim ready"
        ... open root + "/dev/ttyUSB0" ...
        sim.frames(dir="rx")                     # what was sent to the devices
"""
import json
import os
import select
import signal
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PLANTSIM = os.path.join(HERE, "plantsim.py")
PYTHON = "/usr/bin/python3"


class PlantSim:
    def __init__(self, root, scenario, workdir=None):
        """scenario: a dict (written to workdir/scenario.json) or a file path.
        The frame log is workdir/frames.jsonl; workdir defaults to ROOT/plantsim."""
        self.root = root
        self.workdir = workdir or os.path.join(root, "plantsim")
        os.makedirs(self.workdir, exist_ok=True)
        if isinstance(scenario, dict):
            self.scenario = os.path.join(self.workdir, "scenario.json")
            with open(self.scenario, "w") as f:
                json.dump(scenario, f)
        else:
            self.scenario = scenario
        self.log = os.path.join(self.workdir, "frames.jsonl")
        self.stderr_path = os.path.join(self.workdir, "plantsim.stderr")
        self.proc = None

    def command(self):
        return [PYTHON, PLANTSIM, self.scenario, "--root", self.root, "--log", self.log,
                "--exit-with-parent"]

    def start(self, timeout=10.0):
        env = dict(os.environ)
        # The simulator keeps real time even when the daemon runs under libfaketime.
        for key in ("LD_PRELOAD", "FAKETIME", "FAKETIME_DONT_RESET", "FAKETIME_NO_CACHE"):
            env.pop(key, None)
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=err, env=env)
        line = b""
        deadline = time.monotonic() + timeout
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                self.stop()
                raise RuntimeError("plantsim not ready: " + self.stderr())
            chunk = os.read(self.proc.stdout.fileno(), 1)
            if not chunk:
                self.stop()
                raise RuntimeError("plantsim ended (%s): %s" % (self.proc.returncode, self.stderr()))
            line += chunk
        if line.strip() != b"plantsim ready":
            self.stop()
            raise RuntimeError("plantsim said %r" % line)
        return self

    def stop(self, sig=signal.SIGTERM, timeout=5.0):
        """Stops the simulator by its process id; its exit status (killed: negative)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        rc = self.proc.returncode
        return rc

    def stderr(self):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def flag(self, name, on=True):
        """Creates (on) or removes the flag file `name` that scenario
        windows ("while_file", "appear_file") watch."""
        path = os.path.join(self.workdir, name)
        if on:
            open(path, "w").close()
        elif os.path.exists(path):
            os.unlink(path)

    def port_path(self, port):
        """Host path of COMn (n = 1..4)."""
        return os.path.join(self.root, "dev", "ttyUSB%d" % (port - 1))

    def frames(self, port=None, dir=None):
        """The frame log so far, as dicts, optionally only one port or direction."""
        out = []
        try:
            with open(self.log) as f:
                for line in f:
                    if line.endswith("\n"):
                        rec = json.loads(line)
                        if (port is None or rec["port"] == port) and (dir is None or rec["dir"] == dir):
                            out.append(rec)
        except FileNotFoundError:
            pass
        return out

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
