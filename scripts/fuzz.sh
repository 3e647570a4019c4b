#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz/, clang with ASan and UBSan) and
# runs each for SECONDS, JOBS at a time, starting from its seed corpus
# (tests/fuzz/corpus/<target>) and what earlier runs found
# (build-fuzz/corpus/<target>). Prints the executions per target; fails
# when a target crashed, hung or broke one of its checks (the input that
# did it is in build-fuzz/artifacts/<target>/, its log in build-fuzz/logs/).
#
#   scripts/fuzz.sh [-j JOBS] SECONDS [TARGET...]
set -euo pipefail

usage() {
    echo "usage: $0 [-j JOBS] SECONDS [TARGET...]" >&2
    exit 2
}

JOBS=4
while getopts "j:" opt; do
    case $opt in
        j) JOBS=$OPTARG ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || usage
SECONDS_EACH=$1
shift
[[ "$SECONDS_EACH" =~ ^[0-9]+$ && "$SECONDS_EACH" -gt 0 ]] || usage
[[ "$JOBS" =~ ^[0-9]+$ && "$JOBS" -gt 0 ]] || usage

source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

OUT="$TOP/build-fuzz"
CXX_CLANG=$(command -v clang++-14 || command -v clang++ || true)
[ -n "$CXX_CLANG" ] || { echo "clang++ not found" >&2; exit 1; }
# CMake wipes a cache made with another compiler and configures again
# without the options given; start such a tree afresh (the corpus stays).
if [ -f "$OUT/CMakeCache.txt" ] &&
    ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$CXX_CLANG" "$OUT/CMakeCache.txt"; then
    rm -rf "$OUT/CMakeCache.txt" "$OUT/CMakeFiles"
fi
echo "== build fuzz targets (clang, ASan and UBSan)"
build_tree "$OUT" -DCMAKE_CXX_COMPILER="$CXX_CLANG" -DDLZ655_FUZZ=ON -DDLZ655_WERROR=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ $# -gt 0 ]; then
    TARGETS=("$@")
else
    TARGETS=()
    for seeds in "$TOP"/tests/fuzz/corpus/*/; do
        TARGETS+=("$(basename "$seeds")")
    done
fi
for t in "${TARGETS[@]}"; do
    [ -x "$OUT/tests/fuzz/fuzz_$t" ] || { echo "no fuzz target $t" >&2; exit 2; }
done

# Sandbox roots of the targets, in memory where the host has /dev/shm:
# every input writes its files there, and on a disk the file system's
# flushes of replaced files cost more than the targets' work. A crashed
# run leaves its own root behind; the folder goes when the script ends.
mkdir -p "$OUT/logs"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    SANDBOXES=$(mktemp -d /dev/shm/dlz655-fuzz.XXXXXX)
else
    rm -rf "$OUT/tmp"
    mkdir -p "$OUT/tmp"
    SANDBOXES="$OUT/tmp"
fi
trap 'rm -rf "$SANDBOXES"' EXIT
# One run of target $1; its exit status in logs/$1.rc.
run_one() {
    local t=$1
    mkdir -p "$OUT/corpus/$t" "$OUT/artifacts/$t"
    local rc=0 dict=()
    # Words of a text format, where the target has them.
    [ -f "$TOP/tests/fuzz/$t.dict" ] && dict=(-dict="$TOP/tests/fuzz/$t.dict")
    # New inputs go to the first folder; the committed seeds stay as they are.
    TMPDIR="$SANDBOXES" ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
        UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
        "$OUT/tests/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=20 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$OUT/artifacts/$t/" "${dict[@]}" \
        "$OUT/corpus/$t" "$TOP/tests/fuzz/corpus/$t" > "$OUT/logs/$t.log" 2>&1 || rc=$?
    echo "$rc" > "$OUT/logs/$t.rc"
}

echo "== fuzz ${#TARGETS[@]} targets for ${SECONDS_EACH} s each, $JOBS at a time"
running=0
for t in "${TARGETS[@]}"; do
    rm -f "$OUT/logs/$t.rc"
    run_one "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$JOBS" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait || true

final_stat() {  # final_stat NAME LOG: libFuzzer's final statistic NAME, or "?"
    local v
    v=$(sed -n "s/^stat::$1: *//p" "$2" | tail -1)
    echo "${v:-?}"
}

status=0
printf "%-14s %10s %12s %8s %8s  %s\n" target seconds executions exec/s corpus result
for t in "${TARGETS[@]}"; do
    log="$OUT/logs/$t.log"
    rc=$(cat "$OUT/logs/$t.rc" 2>/dev/null || echo 99)
    runs=$(final_stat number_of_executed_units "$log")
    if [ "$runs" = "?" ]; then
        # A run cut short by a crash has no final statistics; its last status line tells.
        runs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
        runs=${runs:-?}
    fi
    corpus=$(find "$OUT/corpus/$t" -type f | wc -l)
    if [ "$rc" = 0 ]; then
        result=ok
    else
        result="FAILED (exit $rc; log $log)"
        status=1
    fi
    printf "%-14s %10s %12s %8s %8s  %s\n" "$t" "$SECONDS_EACH" "$runs" \
        "$(final_stat average_exec_per_sec "$log")" "$corpus" "$result"
done
if [ "$status" -ne 0 ]; then
    for t in "${TARGETS[@]}"; do
        [ "$(cat "$OUT/logs/$t.rc" 2>/dev/null || echo 99)" = 0 ] && continue
        echo "---- $t"
        grep -E "ERROR|SUMMARY|fuzz check failed|runtime error|Test unit written" "$OUT/logs/$t.log" | head -10 || true
    done
fi
exit $status
