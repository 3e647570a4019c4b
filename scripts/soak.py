#!/usr/bin/python3
"""A simulated day of the daemon against a generation-2 plant (run by
scripts/soak.sh): the native family on COM1 with 20 micro-inverters behind
the simulated coordinator (every fourth one with two channels), all in the
white-list file, a USB stick for the slot files, the daemon's clock sped up
by libfaketime. Every simulated hour the daemon's resident memory (VmRSS,
VmHWM) and its open descriptors (/proc/PID/fd) are sampled and printed; at
the end the LOG slot files on the stick are read, and the slots that hold
every device's records with values are counted against the slots the
sampling time gives. Optionally the daemon runs under valgrind (memcheck
with --track-fds=yes; its report is copied next to the table).

Exit status 0 when the daemon lived to the end, every slot was complete,
and valgrind (if used) found no error."""
import argparse
import calendar
import os
import re
import shutil
import signal
import subprocess
import sys
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
import harness  # noqa: E402
from harness import Sandbox  # noqa: E402
from slotfiles import Mi, plant, write_white_list  # noqa: E402


class Cleanups:
    """What the harness's plant helpers ask of a test case."""

    def __init__(self):
        self._calls = []

    def addCleanup(self, fn, *args):
        self._calls.append((fn, args))

    def run(self):
        while self._calls:
            fn, args = self._calls.pop()
            try:
                fn(*args)
            except Exception as e:  # a cleanup must not hide the others
                print("cleanup: %s" % e, file=sys.stderr)


def serials(count):
    """Single-channel models (1) and, every fourth, two-channel ones (3)."""
    return ["0000000%d5A00%04X" % (3 if k % 4 == 3 else 1, k + 1) for k in range(count)]


def record_sns(mi):
    """The sn texts of one device's LOG records."""
    if mi.dual:
        return [letter + mi.serial[1:] for letter in "AB"]
    return [mi.serial]


RECORD = re.compile(r'<record dev_id="\d+" date="[^"]*" sn="([0-9A-F]{16})">(.*?)</record>')


def slot_state(text, wanted):
    """(records, complete) of a LOG slot file: the number of records and
    whether every wanted sn has a record with values."""
    with_values = set()
    count = 0
    for m in RECORD.finditer(text):
        count += 1
        if "<total_KWH>" in m.group(2):
            with_values.add(m.group(1))
    return count, wanted <= with_values and text.rstrip().endswith("</records>")


def proc_sample(pid):
    """(VmRSS kB, VmHWM kB, descriptors below 1024, their kinds) of a live process."""
    rss = hwm = None
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    kinds = {}
    fds = 0
    for name in os.listdir("/proc/%d/fd" % pid):
        # valgrind keeps its own descriptors at 1024 and above
        if int(name) >= 1024:
            continue
        fds += 1
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except OSError:
            continue
        kind = target.split(":", 1)[0] if ":[" in target else \
            "pty" if target.startswith("/dev/pts/") else "file"
        kinds[kind] = kinds.get(kind, 0) + 1
    return rss, hwm, fds, kinds


def fmt_time(t):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t))


def stop_on_signal(signum, frame):
    # SystemExit unwinds through the finally blocks: the daemon and the
    # simulator are stopped by their process ids.
    sys.exit(128 + signum)


def main():
    signal.signal(signal.SIGTERM, stop_on_signal)
    signal.signal(signal.SIGINT, stop_on_signal)
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--hours", type=float, default=24.0, help="simulated hours (24)")
    ap.add_argument("--speed", type=float, default=72.0, help="clock speed factor (72)")
    ap.add_argument("--sample-time", type=int, default=5, help="minutes per slot (5)")
    ap.add_argument("--devices", type=int, default=20)
    ap.add_argument("--delay-us", type=int, default=5000000,
                    help="answer budget of the native reads, daemon time (5000000)")
    ap.add_argument("--start", default="2024-03-04 23:59:50", help="daemon clock at start (UTC)")
    ap.add_argument("--valgrind", action="store_true", help="run the daemon under valgrind")
    ap.add_argument("--keep", action="store_true", help="keep the sandbox root")
    args = ap.parse_args()

    start = calendar.timegm(time.strptime(args.start, "%Y-%m-%d %H:%M:%S"))
    end = start + int(args.hours * 3600)
    step = args.sample_time * 60
    # The slots whose cycles start (and so finish) before the end.
    first_slot = (start // step + 1) * step
    expected = list(range(first_slot, end - 60, step))

    box = Sandbox()
    cleanups = Cleanups()
    devices = [Mi(sn) for sn in serials(args.devices)]
    wanted = {sn for mi in devices for sn in record_sns(mi)}
    write_white_list(box, devices, args.start)
    box.write("/usr/home/Z655.ini", "[morvek]\ndelay1 = 1000\ndelay2 = 500\n")
    sim = plant(cleanups, box, devices, sample_time=args.sample_time, delay_us=args.delay_us)

    env = dict(os.environ)
    env.update({
        "DLZ655_ROOT": box.root,
        "PATH": harness.STANDINS + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
        "TZ": "UTC",
        "LD_PRELOAD": harness.faketime_lib(),
        # The "@" form with no reset: children (the uci stand-in) keep in step.
        "FAKETIME": "@%s x%g" % (args.start, args.speed),
        "FAKETIME_DONT_RESET": "1",
        "FAKETIME_NO_CACHE": "1",
    })
    cmd = [harness.EXE]
    vg_log = box.path("/valgrind.log")
    if args.valgrind:
        cmd = ["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite",
               "--track-fds=yes", "--error-exitcode=99", "--log-file=" + vg_log,
               "--suppressions=" + os.path.join(TOP, "scripts", "soak.supp")] + cmd
    console = open(box.path("/console.log"), "wb")
    stderr = open(box.path("/daemon.stderr"), "wb")
    print("soak: %d devices, slots every %d min, %s to %s daemon time at x%g%s; root %s"
          % (args.devices, args.sample_time, fmt_time(start), fmt_time(end), args.speed,
             " under valgrind" if args.valgrind else "", box.root), flush=True)
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=console, stderr=stderr, env=env)

    def clock():
        return start + (time.monotonic() - t0) * args.speed

    def slots_so_far():
        base = box.path("/mnt/XML/LOG")
        if not os.path.isdir(base):
            return 0
        return sum(len(files) for _, _, files in os.walk(base))

    rows = []
    header = "%-16s %9s %9s %5s  %-28s %6s" % ("daemon time", "VmRSS kB", "VmHWM kB", "fds",
                                                "descriptor kinds", "slots")
    print(header, flush=True)
    next_sample = start + 60   # just after start-up, then every hour on the hour
    died = sim_died = None
    try:
        while clock() < end:
            if proc.poll() is not None:
                died = proc.returncode
                break
            if sim.proc.poll() is not None:
                # Without the plant the rest of the day would say nothing of the daemon.
                sim_died = (sim.proc.returncode, fmt_time(clock()))
                break
            if clock() >= next_sample:
                rss, hwm, fds, kinds = proc_sample(proc.pid)
                kinds_text = " ".join("%s:%d" % kv for kv in sorted(kinds.items()))
                row = "%-16s %9d %9d %5d  %-28s %6d" % (fmt_time(clock())[:16], rss, hwm, fds,
                                                       kinds_text, slots_so_far())
                rows.append(row)
                print(row, flush=True)
                next_sample = (int(clock()) // 3600 + 1) * 3600
            time.sleep(0.05)
        if died is None and proc.poll() is None:
            rss, hwm, fds, kinds = proc_sample(proc.pid)
            rows.append("%-16s %9d %9d %5d  %-28s %6d" % (
                fmt_time(clock())[:16], rss, hwm, fds,
                " ".join("%s:%d" % kv for kv in sorted(kinds.items())), slots_so_far()))
            print(rows[-1], flush=True)
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=120 if args.valgrind else 10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        console.close()
        stderr.close()
        cleanups.run()
    real = time.monotonic() - t0

    # ---- slots ---------------------------------------------------------------
    complete = present = 0
    missing, partial = [], []
    for t in expected:
        tm = time.gmtime(t)
        path = box.path("/mnt/XML/LOG/%s/%s" % (time.strftime("%Y%m%d", tm),
                                                 time.strftime("%H%M", tm)))
        if not os.path.exists(path):
            missing.append(time.strftime("%d %H:%M", tm))
            continue
        present += 1
        with open(path, errors="replace") as f:
            count, ok = slot_state(f.read(), wanted)
        if ok:
            complete += 1
        else:
            partial.append("%s (%d records)" % (time.strftime("%d %H:%M", tm), count))
    fallback = sum(len(files) for _, _, files in os.walk(box.path("/tmp/test/XML/LOG")))
    with open(box.path("/console.log"), errors="replace") as f:
        text = f.read()
    cycles = text.count("======= main loop end =======")

    print()
    if sim_died is not None:
        print("PLANT SIMULATOR ENDED (exit %s) at %s daemon time; the run stopped there; "
              "its stderr: %s" % (sim_died[0], sim_died[1], sim.stderr().strip()[-300:]))
        expected = [t for t in expected if t < clock() - 60]
    print("daemon %s after %.0f s real (%s daemon time); %d cycles ended"
          % ("lived to the end" if died is None else "ENDED with %s" % died, real,
             fmt_time(clock()), cycles))
    print("slots: %d expected, %d saved on the stick, %d with all %d devices' records "
          "(%d records each); %d LOG files in the fallback tree"
          % (len(expected), present, complete, len(devices), len(wanted), fallback))
    if missing:
        print("missing slots (%d): %s" % (len(missing), " ".join(missing[:20])))
    if partial:
        print("incomplete slots (%d): %s" % (len(partial), ", ".join(partial[:20])))
    for label, rx in (("No Response", r"No Response"), ("CRC Error", r"CRC Error"),
                      ("Conflict!", r"#### Conflict! ####"), ("Time's up", r"Time's up")):
        print("console %-12s %d" % (label + ":", len(re.findall(rx, text))))
    ok = died is None and sim_died is None and complete == len(expected)
    if args.valgrind:
        with open(vg_log, errors="replace") as f:
            report = f.read()
        print("---- valgrind (%s)" % vg_log)
        for line in report.split("\n"):
            if re.search(r"ERROR SUMMARY|definitely lost|indirectly lost|FILE DESCRIPTORS|"
                         r"Open file descriptor|Open AF_|still reachable", line):
                print(line)
        m = re.search(r"ERROR SUMMARY: (\d+) errors", report)
        if m is None or m.group(1) != "0":
            # The errors as valgrind reported them, before its summaries.
            print(report.split("HEAP SUMMARY")[0].rstrip())
        ok = ok and m is not None and m.group(1) == "0"
    if args.keep:
        print("sandbox kept: %s" % box.root)
    else:
        shutil.rmtree(box.root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
