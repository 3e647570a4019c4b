#!/usr/bin/python3
"""The benchmark's plant (bench/run: its sandbox and its coordinator of
micro-inverters) run by one daemon on a fixed clock, for output that can be
compared byte by byte between builds.

    fixed_clock_plant.py EXE ROOT [--devices N] [--generation 2|3] [--cycles N]
                         [--start "YYYY-MM-DD HH:MM:SS"] [--speed N]
                         [--stepclock SO --stop "YYYY-MM-DD HH:MM:SS"]

ROOT must not exist; it is left as the sandbox with the daemon's console
(console.log) and its error output (stderr.log) in it. The clock starts at
--start, sped up --speed times, under libfaketime; the white list's check
times are that start. The run ends after --cycles main loops.

With --stepclock (tools/stepclock, built), the daemon's time moves only
when it sleeps and the daemon ends itself at --stop, so that the run
repeats byte for byte; --cycles is then only checked."""
import argparse
import calendar
import glob
import importlib.machinery
import os
import shutil
import subprocess
import sys
import tempfile
import time
import types

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def load_bench():
    path = os.path.join(TOP, "bench", "run")
    module = types.ModuleType("bench_run")
    module.__file__ = path
    importlib.machinery.SourceFileLoader("bench_run", path).exec_module(module)
    return module


def epoch(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%d %H:%M:%S"))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("exe")
    ap.add_argument("root")
    ap.add_argument("--devices", type=int, default=253)
    ap.add_argument("--generation", type=int, choices=(2, 3), default=2)
    ap.add_argument("--cycles", type=int, default=2)
    ap.add_argument("--start", default="2024-03-05 10:09:40")
    ap.add_argument("--speed", type=int, default=10)
    ap.add_argument("--stepclock", help="the step clock's library, instead of libfaketime")
    ap.add_argument("--stop", help="with --stepclock: when the daemon ends")
    ap.add_argument("--timeout", type=float, default=300, help="real seconds for the whole run")
    args = ap.parse_args(argv)

    bench = load_bench()
    root = os.path.abspath(args.root)
    os.makedirs(root)
    box = bench.Sandbox(None, root=root)
    scen, serials = bench.scenario(args.generation, args.devices, False, 0)
    start = epoch(args.start)
    if args.generation == 2:
        box.write("/usr/home/White-List.txt", bench.white_list_text(serials, 2, start))

    env = box.env()
    state = None
    if args.stepclock:
        if not args.stop:
            ap.error("--stepclock needs --stop")
        state = os.path.join(tempfile.mkdtemp(prefix="dlz655-stepclock-"), "clock")
        env.update(LD_PRELOAD=os.path.abspath(args.stepclock), STEPCLOCK_START=str(start),
                   STEPCLOCK_STOP=str(epoch(args.stop)), STEPCLOCK_SPEED=str(args.speed),
                   STEPCLOCK_STATE=state)
    else:
        lib = sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1"))
        if not lib:
            print("libfaketime not found", file=sys.stderr)
            return 2
        env.update(LD_PRELOAD=lib[0], FAKETIME="@%s x%d" % (args.start, args.speed),
                   FAKETIME_DONT_RESET="1")

    sim = bench.PlantSim(root, scen)
    sim.start()
    daemon = None
    try:
        with open(os.path.join(root, "console.log"), "wb") as out, \
                open(os.path.join(root, "stderr.log"), "wb") as err:
            daemon = subprocess.Popen([os.path.abspath(args.exe)], stdin=subprocess.DEVNULL,
                                      stdout=out, stderr=err, env=env)
        deadline = time.monotonic() + args.timeout
        mark = b"======= main loop end =======\n"
        while True:
            with open(os.path.join(root, "console.log"), "rb") as f:
                done = f.read().count(mark)
            if done >= args.cycles and not args.stepclock:
                break
            if daemon.poll() is not None and args.stepclock:
                if done >= args.cycles:
                    break
                print("dlz655.exe ran %d of %d cycles by %s" % (done, args.cycles, args.stop),
                      file=sys.stderr)
                return 1
            if daemon.poll() is not None:
                print("dlz655.exe ended early (%s)" % daemon.returncode, file=sys.stderr)
                return 1
            if time.monotonic() > deadline:
                print("%d of %d cycles in %g s" % (done, args.cycles, args.timeout), file=sys.stderr)
                return 1
            time.sleep(0.2)
        return 0
    finally:
        if daemon is not None:
            bench.stop_process(daemon)
        sim.stop()
        if state is not None:
            shutil.rmtree(os.path.dirname(state), ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
