#!/usr/bin/env bash
# usage: same_output.sh OLD_EXE NEW_EXE
#
# Shows that two builds of the daemon write the same bytes: each runs (a) the
# demo's mixed plant (scripts/demo.sh) and (b) the benchmark's generation-2
# plant of 253 micro-inverters (bench/run's set-up, by
# scripts/fixed_clock_plant.py); then the console, the system log and every
# file of each sandbox (names and bytes) are compared. Exit status 0: the
# same; 1: a difference, whose first lines are printed; 2: a run failed.
#
# The daemon runs on tools/stepclock from a fixed start: its time moves only
# when it sleeps (sped up SPEED times, each sleep at least 20 ms real, by
# when the simulator has answered) and it ends itself at a fixed time, so
# every stamp, every collector pass and the last line written are the same
# from run to run.
# libfaketime's sped-up clock follows the real one: with it, a stamp in
# seconds moves with the machine's load (a 253-device cycle drifts by a
# second or more between two runs of one build).
#
# Settings (environment): OUT, the folder for the runs (default: a fresh one
# under /tmp, kept; each build's sandboxes are OUT/old and OUT/new);
# START; DEMO_STOP and DEMO_CYCLES (the demo ends at that time and must have
# run that many cycles by then); BENCH_STOP, BENCH_CYCLES, DEVICES; SPEED.
# REUSE_OLD=1 with a given OUT takes OUT/old as it is when it was run from
# the same OLD_EXE, settings and run scripts (several builds against one).
set -euo pipefail

[ $# -eq 2 ] || { sed -n 2p "$0" >&2; exit 2; }
TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OLD=$(realpath "$1")
NEW=$(realpath "$2")
for exe in "$OLD" "$NEW"; do
    [ -x "$exe" ] || { echo "no daemon at $exe" >&2; exit 2; }
done
OUT=${OUT:-$(mktemp -d /tmp/dlz655-same-XXXXXX)}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
START=${START:-"2024-03-05 10:09:40"}
# The start-up cycle, the 10:10 and the 10:11 slots, and a few idle ticks.
DEMO_STOP=${DEMO_STOP:-"2024-03-05 10:11:50"}
DEMO_CYCLES=${DEMO_CYCLES:-3}
# The identification cycle, the 10:10 slot's power read of every device and
# an idle tick (the step clock counts no time for an answer that is in).
BENCH_STOP=${BENCH_STOP:-"2024-03-05 10:10:25"}
BENCH_CYCLES=${BENCH_CYCLES:-2}
DEVICES=${DEVICES:-253}
SPEED=${SPEED:-10}

STEPCLOCK_SO=$OUT/stepclock.so
cc -O2 -Wall -Wextra -shared -fPIC -o "$STEPCLOCK_SO" "$TOP/tools/stepclock/stepclock.c" -ldl

# Both builds run in the same place (OUT/run), so that no path differs
# between them; the finished sandboxes are then moved aside.
run_build() {
    local label=$1 exe=$2 t0
    t0=$(date +%s.%N)
    rm -rf "${OUT:?}/run" "${OUT:?}/$label"
    mkdir -p "$OUT/run"
    # The two plants at once: each has its own sandbox and its own clock.
    EXE=$exe ROOT=$OUT/run/demo CLOCK=step STEPCLOCK_SO=$STEPCLOCK_SO START=$START \
        STOP=$DEMO_STOP CYCLES=$DEMO_CYCLES SPEED=$SPEED REPORT=$OUT/dayreport.html \
        "$TOP/scripts/demo.sh" > "$OUT/run/demo.out" 2>&1 &
    local demo=$!
    /usr/bin/python3 -B "$TOP/scripts/fixed_clock_plant.py" "$exe" "$OUT/run/bench" \
        --devices "$DEVICES" --cycles "$BENCH_CYCLES" --start "$START" --speed "$SPEED" \
        --stepclock "$STEPCLOCK_SO" --stop "$BENCH_STOP" > "$OUT/run/bench.out" 2>&1 &
    local bench=$!
    if ! wait "$demo"; then
        echo "demo run of $label ($exe) failed:" >&2
        tail -20 "$OUT/run/demo.out" >&2
        wait "$bench" || true
        exit 2
    fi
    if ! wait "$bench"; then
        echo "benchmark plant run of $label ($exe) failed:" >&2
        tail -20 "$OUT/run/bench.out" >&2
        exit 2
    fi
    untime_frames "$OUT/run/demo/plantsim/frames.jsonl"
    untime_frames "$OUT/run/bench/plantsim/frames.jsonl"
    mv "$OUT/run" "$OUT/$label"
    mv "$OUT/dayreport.html" "$OUT/$label-dayreport.html"
    printf '%s: %s, %.1f s\n' "$label" "$exe" "$(echo "$(date +%s.%N) - $t0" | bc)"
}

# The simulator stamps each frame with its own monotonic clock, real time
# that no fake clock reaches: the stamp is dropped, the frames and their
# order are kept.
untime_frames() {
    /usr/bin/python3 - "$1" <<'PY'
import json, sys
path = sys.argv[1]
with open(path) as f:
    recs = [json.loads(line) for line in f if line.endswith("\n")]
with open(path, "w") as f:
    for rec in recs:
        rec.pop("t", None)
        f.write(json.dumps(rec) + "\n")
PY
}

# What a run's output depends on besides the daemon's code.
run_id() {
    {
        sha256sum "$1" | cut -d' ' -f1
        echo "$START|$DEMO_STOP|$DEMO_CYCLES|$BENCH_STOP|$BENCH_CYCLES|$DEVICES|$SPEED"
        (cd "$TOP" && cat scripts/demo.sh scripts/fixed_clock_plant.py bench/run \
            tools/stepclock/stepclock.c tools/plantsim/*.py tools/standins/*) | sha256sum
    } | sha256sum | cut -d' ' -f1
}

if [ "${REUSE_OLD:-0}" = 1 ] && [ -d "$OUT/old" ] && [ "$(cat "$OUT/old.id" 2>/dev/null)" = "$(run_id "$OLD")" ]; then
    echo "old: $OLD, the run in $OUT/old"
else
    rm -f "$OUT/old.id"
    run_build old "$OLD"
    run_id "$OLD" > "$OUT/old.id"
fi
run_build new "$NEW"

# The day report is not compared: the demo's summary tool writes it, not the
# daemon, and it names the hour it was written.
if ! diff -r -q --no-dereference "$OUT/old" "$OUT/new" > "$OUT/differences" 2>&1; then
    echo "DIFFERENT: $(wc -l < "$OUT/differences") files differ or exist in one run only:"
    head -20 "$OUT/differences"
    while read -r line; do
        case "$line" in
        Files\ *\ and\ *\ differ)
            file=${line#Files "$OUT"/old/}
            file=${file%% and *}
            echo
            echo "== first differences in $file:"
            diff "$OUT/old/$file" "$OUT/new/$file" | head -20 || true
            ;;
        esac
    done < <(head -5 "$OUT/differences")
    echo
    echo "Runs kept in $OUT"
    exit 1
fi
echo "SAME: console, system log and all $(find "$OUT/old" -type f | wc -l) files of both plants (runs in $OUT)"
