#!/usr/bin/env bash
# Runs every test: unit, interoperability and end-to-end tests on the normal
# build, the unit tests again under AddressSanitizer and UBSan, the gateway's
# static musl builds (soft-float MIPS, little- and big-endian, -Os) with every
# unit test, the emulated scenarios and the package test under qemu-user as a
# 24Kc (no FPU), and a short run of every fuzz target (scripts/fuzz.sh runs
# them for longer).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

JOBS=$(nproc)
[ "$JOBS" -lt 4 ] && JOBS=4  # the scenarios mostly wait on their simulated clocks

# The cross legs build and test in the background, beside the native ones
# (whose scenarios mostly wait); their output is shown when they are done.
LEGS=$(mktemp -d)
trap 'rm -rf "$LEGS"' EXIT
cross_leg() {
    local name=$1 dir=$2 start=$SECONDS rc=0
    shift 2
    {
        "$@" && (cd "$dir" && ctest -j 4 --output-on-failure --timeout 900)
    } > "$LEGS/$name.log" 2>&1 || rc=$?
    echo "$((SECONDS - start))" > "$LEGS/$name.seconds"
    return $rc
}
LEGS_RUN=(mipsel mips)
declare -A LEG_PID
echo "== gateway builds (musl, soft float, -Os) and tests under qemu-user -cpu 24Kc, in the background"
for leg in "${LEGS_RUN[@]}"; do
    cross_leg "$leg" "$TOP/build-$leg" build_gateway "$TOP/build-$leg" "$leg-linux-musl" &
    LEG_PID[$leg]=$!
done

echo "== build (warnings as errors)"
build_tree "$TOP/build" -DDLZ655_WERROR=ON -DDLZ655_SANITIZE=OFF -DDLZ655_E2E=ON
echo "== build with sanitizers"
build_tree "$TOP/build-asan" -DDLZ655_WERROR=ON -DDLZ655_SANITIZE=ON -DDLZ655_E2E=OFF \
    -DDLZ655_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug

status=0
echo "== tests"
(cd "$TOP/build" && ctest -j "$JOBS" --output-on-failure --timeout 900) || status=1
echo "== unit tests under sanitizers"
(cd "$TOP/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest -j "$JOBS" --output-on-failure --timeout 900) || status=1

for leg in "${LEGS_RUN[@]}"; do
    rc=0
    wait "${LEG_PID[$leg]}" || rc=$?
    echo "== $leg (static musl, under qemu-user -cpu 24Kc): $(cat "$LEGS/$leg.seconds" 2>/dev/null || echo '?') s"
    cat "$LEGS/$leg.log"
    [ $rc -eq 0 ] || { echo "$leg leg failed" >&2; status=1; }
    if [ -f "$TOP/build-$leg/dlz655.exe" ]; then
        echo "stripped static $leg binary (-Os): $(stat -c %s "$TOP/build-$leg/dlz655.exe") bytes"
    fi
done
echo "== fuzz targets, a few seconds each"
bash "$TOP/scripts/fuzz.sh" -j 4 5 || status=1
exit $status
