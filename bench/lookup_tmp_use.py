#!/usr/bin/env python3
"""The largest /tmp use during one time-zone look-up (the one at Init)
against a local server whose answer, or table, streams without end.

    bench/lookup_tmp_use.py [--table] [--speed N] [--rate MBPS] [EXE]

EXE defaults to build/dlz655.exe. The server sends 64 KiB chunks at about
--rate MB/s (default 32); the daemon runs under libfaketime at --speed
(default 1: curl's 30 s limit is 30 s). Prints the peak bytes in the
sandbox's /tmp (every file below it, sampled every 10 ms) and how long the
look-up took."""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe", nargs="?", default=os.path.join(HERE, "..", "build", "dlz655.exe"))
    ap.add_argument("--table", action="store_true", help="the table streams, not the answer")
    ap.add_argument("--speed", type=float, default=1)
    ap.add_argument("--rate", type=float, default=32)
    args = ap.parse_args()
    os.environ["DLZ655_EXE"] = os.path.abspath(args.exe)
    import harness   # reads DLZ655_EXE

    class Case:   # what time_services needs of a test case
        def __init__(self):
            self.cleanups = []

        def addCleanup(self, f, *a):
            self.cleanups.append((f, a))

    case = Case()
    box = harness.Sandbox()
    try:
        harness.native_plant(box)
        geo = '{"status":"success","timezone":"America/New_York"}'
        table = "return {\n\t{ 'America/New York', 'EST5EDT,M3.2.0,M11.1.0' },\n}\n"
        endless = harness.Endless(table if args.table else geo, pause=0.0625 / args.rate)
        files = {"/json": geo, "/tzdata.lua": table}
        files["/tzdata.lua" if args.table else "/json"] = endless
        harness.time_services(case, box, files)
        use = harness.TmpUse(box)
        box.start("2024-03-05 10:09:58", speed=args.speed if args.speed != 1 else None)
        box.wait_for("^########### Get Timezone ###########$", timeout=120)
        t0 = time.monotonic()
        box.wait_for("^########### Get Local Time ###########$", timeout=600)
        took = time.monotonic() - t0
        peak = use.stop()
        box.stop()
        print("%s, %s streaming: peak /tmp use %d bytes (%.1f MiB), look-up %.1f s real"
              % (os.path.abspath(args.exe), "table" if args.table else "answer",
                 peak, peak / 1048576.0, took))
    finally:
        box.close()
        for f, a in reversed(case.cleanups):
            f(*a)


if __name__ == "__main__":
    main()
