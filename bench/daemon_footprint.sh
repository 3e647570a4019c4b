#!/usr/bin/env bash
# Whole-process figures of the daemon, read from /proc just before it is
# stopped: peak resident memory (VmHWM) and CPU time, its own and that of
# the tools it ran (the uci stand-in, a Python program here). Two runs:
# ten idle minutes of the tick loop, and test-family cycles. The clock is
# libfaketime's, sped up ten times; CPU time is counted for real.
#   bash bench/daemon_footprint.sh [build folder]
set -euo pipefail
TOP=$(cd "$(dirname "$0")/.." && pwd)
EXE=${1:-$TOP/build}/dlz655.exe
LIB=$(ls /usr/lib/*/faketime/libfaketime.so.1 | head -n 1)
HZ=$(getconf CLK_TCK)

# run NAME SAMPLE_TIME START STOP_AT RECORDS [PRELOAD]
run() {
    local name=$1 sample=$2 start=$3 stop_at=$4 records=$5 root pid
    root=$(mktemp -d /tmp/dlz655-bench-XXXXXX)
    mkdir -p "$root"/etc/config "$root"/usr/home "$root"/tmp
    for kind in LOG ERRLOG ENV; do mkdir -p "$root/tmp/test/XML/$kind/20240305"; done
    printf "config sms\n\toption sample_time '%s'\n" "$sample" > "$root/etc/config/dlsetting"
    : > "$root/usr/home/ModelList"
    for i in $(seq 0 $((records - 1))); do
        printf '%04d Addr:%03d DEVID:1 Port:COM1 Model:Test\n' "$i" $((i + 1)) >> "$root/usr/home/ModelList"
    done
    DLZ655_ROOT=$root PATH="$TOP/tools/standins:$PATH" TZ=UTC LD_PRELOAD=$LIB \
        FAKETIME="@2024-03-05 $start x10" FAKETIME_DONT_RESET=1 \
        "$EXE" > "$root/console.log" 2>&1 &
    pid=$!
    until grep -q "day\[2\] $stop_at" "$root/console.log" 2>/dev/null; do sleep 0.2; done
    local hwm stat
    hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
    stat=$(sed 's/.*) //' "/proc/$pid/stat")
    kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
    set -- $stat  # fields from the state on: utime is 12th, stime 13th, cutime 14th, cstime 15th
    awk -v name="$name" -v hz="$HZ" -v hwm="$hwm" -v u="${12}" -v s="${13}" -v cu="${14}" -v cs="${15}" \
        -v cycles="$(grep -c '^======= main loop end =======$' "$root/console.log")" \
        'BEGIN { printf "%-24s cycles %3d  own CPU user %.2fs sys %.2fs  tools CPU %.2fs  peak RSS %s kB\n",
                 name, cycles, u / hz, s / hz, (cu + cs) / hz, hwm }'
    rm -rf "$root"
}

run "idle tick loop, 10 min" 60 10:01:00 10:11:00 1
run "test family, 20 records" 1 10:00:50 10:10:10 20
