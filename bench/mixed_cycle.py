#!/usr/bin/python3
"""One cycle of the mixed plant on the real clock (no libfaketime): its
wall time against the waits the system prescribes for it (the floor), the
daemon's CPU time in it, and its peak resident memory.

    /usr/bin/python3 bench/mixed_cycle.py [BUILD_FOLDER] [--delay US] [--settle US]

The plant (as scripts/demo.sh has it): the native family on COM1 with a
generation-2 coordinator, two micro-inverters (one and two channels) and a
hybrid inverter, found in the discovery sweep at start; two CyberPower
inverters on COM2 and an ADtek sensor on COM3. Every device answers at
once. The measured cycle is the second one. Floors, with S the settle wait
(cleartx_delay) and D the CyberPower and ADtek pause (uci delay_time):
the native visits one S per request sent and 100 ms after each of the
hybrid's 16 battery modules; each CyberPower inverter 3 x (S + D), the
sensor 2 x (S + D); the discovery pass after the walk 2 s after its sync
query and 200 ms after each of its 21 offline queries, with their S. CPU
time is the daemon's own (schedstat) and that of the tools it ran and
reaped (the uci stand-in, a Python program here)."""
import os
import queue
import subprocess
import sys
import threading
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(TOP, "bench"))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
sys.path.insert(0, os.path.join(TOP, "tools", "plantsim"))
from harness import STANDINS  # noqa: E402
from native_cycle import Box, children_cpu, cpu_ns, end_run, vm_hwm  # noqa: E402
from simctl import PlantSim  # noqa: E402

NATIVE = [{"serial": "0000000112345678", "slot": 3},
          {"serial": "0000000312345679", "slot": 7},
          {"serial": "00000C0312345680", "kind": "hybrid", "slot": 11}]
RTU = {"2": [{"address": 2, "kind": "cyberpower", "events": {"I_Event_3_Vendor": 1024}},
             {"address": 3, "kind": "cyberpower"}],
       "3": [{"address": 5, "kind": "adtek"}]}
MODULE_PAUSES = 16 * 0.1
# (first console line, last console line) of each family's part of the walk.
PARTS = {"native": ("1 Morvek GetData start~", "Morvek GetData end."),
         "CyberPower 2": ("11 CyberPower Get1PData 2 start~", "CyberPower Get1PData end."),
         "CyberPower 3": ("12 CyberPower Get1PData 3 start~", "CyberPower Get1PData end."),
         "ADtek 5": ("21 ID_ADtekCS1T GetEnv 5 start~", "ADtekCS1T GetEnv end.")}
LOOP_START, LOOP_END = "==== Run main loop start ====", "======= main loop end ======="


def measure(exe, settle_us, delay_us):
    box = Box(settle_us)
    sim = proc = None
    try:
        comport = {}
        for p in (1, 2, 3):
            comport.update({"com%d_baud" % p: "9600", "com%d_data_bits" % p: "8",
                            "com%d_parity" % p: "None", "com%d_stop_bits" % p: "1"})
        box.dlsetting({"sample_time": "1", "delay_time_1": "1000000", "delay_time_2": "1000000",
                       "delay_time": str(delay_us)}, comport)
        box.model_list([(0, 1, 1, 1, "Morvek"), (1, 11, 2, 2, "CyberPower-1P"),
                        (2, 12, 3, 2, "CyberPower-1P"), (3, 21, 5, 3, "ADtek-CS1-T")])
        box.write("/usr/home/Z655.ini", "[morvek]\ndelay1 = 1000\ndelay2 = 500\n")
        box.write("/dev/sda1", "")
        box.makedirs("/mnt")
        box.makedirs("/tmp/run/mountd/sda1")
        ports = {"1": {"protocol": "coordinator", "generation": 2, "devices": NATIVE}}
        ports.update({p: {"protocol": "modbus", "devices": d} for p, d in RTU.items()})
        sim = PlantSim(box.root, {"ports": ports})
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
                mark = line in (LOOP_START, LOOP_END)
                lines.put((time.monotonic(), line,
                           (cpu_ns(proc.pid), children_cpu(proc.pid)) if mark else None))
            lines.put((time.monotonic(), None, None))

        threading.Thread(target=reader, daemon=True).start()
        loops, console, start, end = 0, [], None, None
        deadline = time.monotonic() + 400
        while end is None:
            t, line, cpu = lines.get(timeout=max(1, deadline - time.monotonic()))
            if line is None or time.monotonic() > deadline:
                raise RuntimeError("daemon ended or took too long")
            if line == LOOP_START:
                loops += 1
                if loops == 2:
                    start = (t, cpu)
            if loops == 2:
                console.append((t, line))
                if line == LOOP_END:
                    end = (t, cpu)
        hwm = vm_hwm(proc.pid)
        frames = sim.frames(dir="rx")
        return console, start, end, hwm, frames
    finally:
        end_run(proc, sim, box)


def span(console, first, last):
    """(start, end) times of the part from its first line to its last."""
    t0 = next(t for t, l in console if l == first)
    t1 = next(t for t, l in console if t >= t0 and l == last)
    return t0, t1


def report(settle_us, delay_us, console, start, end, hwm, frames):
    s, d = settle_us / 1e6, delay_us / 1e6
    print("cleartx_delay %d us, delay_time %d us, the second cycle of the mixed plant:"
          % (settle_us, delay_us))
    floors = 0.0
    for name, (first, last) in PARTS.items():
        t0, t1 = span(console, first, last)
        sent = [f for f in frames if t0 <= f["t"] <= t1]
        if name == "native":
            floor = len(sent) * s + MODULE_PAUSES
        elif name.startswith("CyberPower"):
            floor = 3 * (s + d)
        else:
            floor = 2 * (s + d)
        floors += floor
        print("  %-13s: wall %6.3f s, floor %6.3f s (%3d requests), ratio %5.2f"
              % (name, t1 - t0, floor, len(sent), (t1 - t0) / floor))
    sweep = any(l.startswith("#### MySyncOffLineQuery") or l == "Morveklogger:MyOffLineQuery"
                for _, l in console)
    if sweep:
        floors += 2.0 + 21 * 0.2 + 22 * s
    (t0, (c0, k0)), (t1, (c1, k1)) = start, end
    print("  whole cycle  : wall %6.3f s, floor %6.3f s (%s), ratio %5.2f"
          % (t1 - t0, floors, "with the discovery sweep" if sweep else "no sweep", (t1 - t0) / floors))
    print("  daemon CPU %.1f ms; tools it ran (uci stand-in) %.2f s CPU" % ((c1 - c0) / 1e6, k1 - k0))
    print("  peak resident memory (VmHWM): %d kB" % hwm)


def main(argv):
    build = os.path.join(TOP, "build")
    settle, delay = 100, 500000
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--settle":
            settle = int(args.pop(0))
        elif a == "--delay":
            delay = int(args.pop(0))
        else:
            build = a
    report(settle, delay, *measure(os.path.join(build, "dlz655.exe"), settle, delay))


if __name__ == "__main__":
    main(sys.argv[1:])
