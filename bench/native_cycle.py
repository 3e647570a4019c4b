#!/usr/bin/python3
"""One generation-2 polling cycle of 20 micro-inverters that answer at once,
on the real clock (no libfaketime): its wall time against the waits the
system prescribes for it (the floor), the daemon's CPU time for the cycle,
and its peak resident memory.

    /usr/bin/python3 bench/native_cycle.py [BUILD_FOLDER] [--settle US ...] [--hybrid]

The plant: the native family on COM1, the plant simulator playing a
generation-2 coordinator with 20 single-channel micro-inverters in slots 0
to 19 (no collisions). The daemon registers them at start and reads their
codes in its first cycle; the measured cycle is the second one, in which
every device gets one power-block read and the discovery pass runs one
empty 20-slot sweep. Floor of the polling walk: one settle wait
(cleartx_delay) per request; of the whole cycle: that, plus the sweep's
2 s after the sync query and 21 x 200 ms after the offline queries, plus
their settle waits. The settle wait is loaded with the INI file, so the
plant has one. CPU time is the daemon's own (schedstat, ns) and that of the
tools it ran and reaped in the cycle (the uci stand-in, a Python program
here). NATIVE_CYCLE_TRACE=1 prints the console lines of the walk that came
after a pause of 50 ms or more (=all: every line).

--hybrid measures instead one hybrid inverter's visit in cycles 2 and 3
(its 39 reads, and the clock write in cycle 2) against the waits prescribed
for it: one settle wait per exchange and the 100 ms pause after each of the
16 battery modules, and with one 200 ms collector step per exchange (the
collector's first look comes right after the settle wait; an answer not
yet there costs a step)."""
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
sys.path.insert(0, os.path.join(TOP, "tools", "plantsim"))
from harness import STANDINS, model_line, native_plant  # noqa: E402
from simctl import PlantSim  # noqa: E402

DEVICES = 20
HZ = os.sysconf("SC_CLK_TCK")


def cpu_ns(pid):
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


def children_cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[13]) + int(fields[14])) / HZ     # cutime + cstime


def vm_hwm(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


class Box:
    """Just what native_plant needs of the end-to-end sandbox, with the
    settle wait (cleartx_delay) added to the dlsetting package."""

    def __init__(self, settle_us):
        self.root = tempfile.mkdtemp(prefix="dlz655-bench-")
        self.settle_us = settle_us

    def path(self, logical):
        return self.root + logical

    def write(self, logical, content):
        os.makedirs(os.path.dirname(self.path(logical)), exist_ok=True)
        with open(self.path(logical), "w") as f:
            f.write(content)

    def makedirs(self, logical):
        os.makedirs(self.path(logical), exist_ok=True)

    def model_list(self, records):
        self.write("/usr/home/ModelList", "".join(model_line(*r) + "\n" for r in records))

    def dlsetting(self, sms, comport):
        sms = dict(sms, cleartx_delay=str(self.settle_us))
        out = []
        for stype, options in (("sms", sms), ("comport", comport)):
            out.append("config %s" % stype)
            out += ["\toption %s '%s'" % kv for kv in options.items()]
            out.append("")
        self.write("/etc/config/dlsetting", "\n".join(out) + "\n")


def end_run(proc, sim, box):
    """Stops the daemon and the simulator of a measured run and removes its sandbox."""
    if proc is not None:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        proc.stdout.close()
    if sim is not None:
        sim.stop()
    shutil.rmtree(box.root, ignore_errors=True)


def measure(exe, settle_us):
    box = Box(settle_us)
    sim = None
    proc = None
    try:
        native_plant(box, sample_time=1, delay_us=1000000)
        # Without the INI file the settle wait is never loaded (0 us).
        box.write("/usr/home/Z655.ini", "[morvek]\ndelay1 = 1000\ndelay2 = 500\n")
        serials = ["00000001%08X" % (0x31000000 + k) for k in range(DEVICES)]
        sim = PlantSim(box.root, {"ports": {"1": {
            "protocol": "coordinator", "generation": 2,
            "devices": [{"serial": s, "slot": k} for k, s in enumerate(serials)]}}})
        sim.start()
        env = dict(os.environ, DLZ655_ROOT=box.root, TZ="UTC",
                   PATH=STANDINS + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        for key in ("LD_PRELOAD", "FAKETIME"):
            env.pop(key, None)
        proc = subprocess.Popen([exe], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env)
        lines = queue.Queue()

        def reader():
            for raw in proc.stdout:
                lines.put((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))
            lines.put((time.monotonic(), None))

        threading.Thread(target=reader, daemon=True).start()
        marks = {}
        console = []
        loops = 0
        deadline = time.monotonic() + 300
        while "end" not in marks:
            t, line = lines.get(timeout=max(1, deadline - time.monotonic()))
            if line is None or time.monotonic() > deadline:
                raise RuntimeError("daemon ended or took too long")
            console.append((t, line))
            if line == "==== Run main loop start ====":
                loops += 1
                if loops == 2:
                    marks["start"] = (t, cpu_ns(proc.pid), children_cpu(proc.pid))
            elif loops == 2 and line == "==== Run main GetAllData start ====":
                marks["walk"] = (t, cpu_ns(proc.pid), children_cpu(proc.pid))
            elif loops == 2 and line == "======= main GetAllData end =======":
                marks["walked"] = (t, cpu_ns(proc.pid), children_cpu(proc.pid))
            elif loops == 2 and line == "======= main loop end =======":
                marks["end"] = (t, cpu_ns(proc.pid), children_cpu(proc.pid))
        hwm = vm_hwm(proc.pid)
        # The simulator's log is stamped with the same monotonic clock.
        walk = [f for f in sim.frames() if marks["walk"][0] <= f["t"] <= marks["walked"][0]]
        reads = [f for f in walk if f["dir"] == "rx" and f["hex"][3:17] == "03 02 00 00 21"]
        answers = [f for f in walk if f["dir"] == "tx" and f["hex"][3:8] == "03 42"]
        latency = [a["t"] - r["t"] for r, a in zip(reads, answers)]
        if os.environ.get("NATIVE_CYCLE_TRACE"):
            # Where the walk's time goes: the console lines after each gap of 50 ms or more.
            prev = marks["walk"][0]
            for t, line in console:
                if marks["walk"][0] <= t <= marks["walked"][0]:
                    if t - prev >= 0.05 or os.environ["NATIVE_CYCLE_TRACE"] == "all":
                        print("  +%6.1f ms before: %s" % ((t - prev) * 1e3, line[:70]))
                    prev = t
        return marks, hwm, len(reads), len(answers), max(latency) if latency else None
    finally:
        end_run(proc, sim, box)


def report(settle_us, marks, hwm, reads, answered, latency):
    walk_floor = DEVICES * settle_us / 1e6
    cycle_floor = walk_floor + 2.0 + 21 * 0.2 + 22 * settle_us / 1e6
    (t0, c0, k0), (tw, cw, kw), (te_w, ce_w, ke_w), (t1, c1, k1) = (
        marks["start"], marks["walk"], marks["walked"], marks["end"])
    walk = te_w - tw
    cycle = t1 - t0
    print("cleartx_delay %6d us: %d power reads, %d answered, simulator answers within %.1f ms"
          % (settle_us, reads, answered, (latency or 0) * 1e3))
    print("  polling walk : wall %7.3f s, floor %7.3f s, ratio %8.1f; daemon CPU %6.1f ms, tools CPU %.2f s"
          % (walk, walk_floor, walk / walk_floor, (ce_w - cw) / 1e6, ke_w - kw))
    print("  whole cycle  : wall %7.3f s, floor %7.3f s, ratio %8.2f; daemon CPU %6.1f ms, tools CPU %.2f s"
          % (cycle, cycle_floor, cycle / cycle_floor, (c1 - c0) / 1e6, k1 - k0))
    print("  peak resident memory (VmHWM): %d kB" % hwm)


HYBRID = "00000C0312345678"
# One hybrid visit: the five blocks (the real-time one in two reads), the
# battery summary and 16 modules of two halves; the second cycle adds the
# clock write.
HYBRID_EXCHANGES = 7 + 32
MODULE_PAUSES = 16 * 0.1


def measure_hybrid(exe, settle_us):
    """The hybrid visits of cycles 2 (with the clock write) and 3: wall
    time from "#### i = 0 ####" to its "Debug : index 0" line, and the
    daemon's CPU time between them."""
    box = Box(settle_us)
    sim = None
    proc = None
    try:
        native_plant(box, sample_time=1, delay_us=1000000)
        box.write("/usr/home/Z655.ini", "[morvek]\ndelay1 = 1000\ndelay2 = 500\n")
        sim = PlantSim(box.root, {"ports": {"1": {
            "protocol": "coordinator", "generation": 2,
            "devices": [{"serial": HYBRID, "kind": "hybrid", "slot": 0}]}}})
        sim.start()
        env = dict(os.environ, DLZ655_ROOT=box.root, TZ="UTC",
                   PATH=STANDINS + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        for key in ("LD_PRELOAD", "FAKETIME"):
            env.pop(key, None)
        proc = subprocess.Popen([exe], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env)
        lines = queue.Queue()

        def reader():
            for raw in proc.stdout:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                mark = line == "#### i = 0 ####" or line.startswith("Debug : index 0,")
                lines.put((time.monotonic(), cpu_ns(proc.pid) if mark else 0, line))
            lines.put((time.monotonic(), 0, None))

        threading.Thread(target=reader, daemon=True).start()
        loops, visits, start = 0, [], None
        deadline = time.monotonic() + 400
        while len(visits) < 2:
            t, cpu, line = lines.get(timeout=max(1, deadline - time.monotonic()))
            if line is None or time.monotonic() > deadline:
                raise RuntimeError("daemon ended or took too long")
            if line == "==== Run main loop start ====":
                loops += 1
            elif loops >= 2 and line == "#### i = 0 ####":
                start = (t, cpu)
            elif loops >= 2 and start and line.startswith("Debug : index 0,"):
                visits.append((t - start[0], (cpu - start[1]) / 1e6, line))
                start = None
        return visits, vm_hwm(proc.pid)
    finally:
        end_run(proc, sim, box)


def report_hybrid(settle_us, visits, hwm):
    print("cleartx_delay %6d us: one hybrid inverter, the simulator answering at once" % settle_us)
    for (wall, cpu, debug), (name, n) in zip(visits, (("cycle 2, with the clock write", HYBRID_EXCHANGES + 1),
                                                      ("cycle 3", HYBRID_EXCHANGES))):
        waits = n * settle_us / 1e6 + MODULE_PAUSES
        steps = waits + n * 0.2
        print("  %-30s: wall %6.3f s; settle waits and module pauses %6.3f s (ratio %5.2f);"
              " with one 200 ms collector step per exchange %6.3f s (ratio %4.2f);"
              " daemon CPU %5.1f ms; %s"
              % (name, wall, waits, wall / waits, steps, wall / steps, cpu, debug))
    print("  peak resident memory (VmHWM): %d kB" % hwm)


def main(argv):
    build = os.path.join(TOP, "build")
    settles = []
    hybrid = False
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--settle":
            settles.append(int(args.pop(0)))
        elif a == "--hybrid":
            hybrid = True
        else:
            build = a
    exe = os.path.join(build, "dlz655.exe")
    for settle in settles or [100, 5000]:
        if hybrid:
            report_hybrid(settle, *measure_hybrid(exe, settle))
        else:
            report(settle, *measure(exe, settle))


if __name__ == "__main__":
    main(sys.argv[1:])
