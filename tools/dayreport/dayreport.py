#!/usr/bin/env python3
"""A day at a glance: reads one day's slot files, BMS files, system log,
device list and MIList written by dlz655.exe and writes one self-contained
HTML page (inline SVG and CSS, nothing fetched from elsewhere)."""
import argparse
import datetime
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import day as daymod  # noqa: E402
import page  # noqa: E402
import sources  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--root", action="append", metavar="DIR",
                   help="storage root (the folder holding XML, BMS and SYSLOG); may be given more than "
                        "once, the first copy of a slot that reads well is used; default: every root of "
                        "the gateway that exists (/mnt, /tmp/run/mountd/sda1, /tmp/sdcard, /tmp/test, "
                        "below $DLZ655_ROOT when set)")
    p.add_argument("--date", metavar="YYYYMMDD",
                   help="the day (also YYYY-MM-DD); default: the latest day present")
    p.add_argument("--lists", metavar="DIR",
                   help="folder of DeviceList and MIList_* (default: /tmp, below $DLZ655_ROOT when set); "
                        "'none' to leave them out")
    p.add_argument("--sample-time", type=int, metavar="MIN",
                   help="minutes between slots (default: found from the slot file names)")
    p.add_argument("--out", metavar="FILE", help="page to write (default: dayreport-YYYYMMDD.html here)")
    args = p.parse_args(argv)
    if args.sample_time is not None and not 1 <= args.sample_time <= 60:
        p.error("--sample-time must be 1 to 60")
    if args.date:
        args.date = args.date.replace("-", "")
        if not sources.valid_day(args.date):
            p.error("--date %s is not a date YYYYMMDD" % args.date)
    return args


def write_atomically(path, text):
    tmp = path + ".part"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    roots = args.root or sources.default_roots()
    missing = [r for r in roots if not os.path.isdir(r)]
    for r in missing:
        print("dayreport: storage root %s does not exist" % r, file=sys.stderr)
    roots = [r for r in roots if r not in missing]
    if not roots:
        print("dayreport: no storage root to read", file=sys.stderr)
        return 1
    day = args.date
    if not day:
        days = sources.days_present(roots)
        if not days:
            print("dayreport: no dated folder below %s" % ", ".join(roots), file=sys.stderr)
            return 1
        day = days[-1]
    lists = args.lists or sources.host_path(sources.LIST_FOLDER)
    d = daymod.Day(roots, day, args.sample_time, None if lists == "none" else lists)
    generated = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    out = args.out or "dayreport-%s.html" % day
    try:
        write_atomically(out, page.render(d, generated))
    except OSError as e:
        print("dayreport: cannot write %s: %s" % (out, e.strerror or e), file=sys.stderr)
        return 1
    s = d.summary()
    print("%s: %d devices, %d never answered, %d slots missing, %s kWh, %d files with problems"
          % (os.path.abspath(out), s["devices_seen"], len(s["never_answered"]), s["slots_missing"],
             s["total_energy"], s["problem_files"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
