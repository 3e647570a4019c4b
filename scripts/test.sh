#!/usr/bin/env bash
# Runs every test: unit, interoperability and end-to-end tests on the normal
# build, the unit tests again under AddressSanitizer and UBSan, and the static
# cross builds (mipsel, the gateway's CPU family, and big-endian s390x) with
# every unit test under qemu-user, an emulated scenario and the package test,
# and a short run of every fuzz target (scripts/fuzz.sh runs them for longer).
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
echo "== cross builds and tests under qemu-user (mipsel -Os, s390x), in the background"
cross_leg mipsel "$TOP/build-mipsel" build_mipsel "$TOP/build-mipsel" &
MIPSEL=$!
cross_leg s390x "$TOP/build-s390x" build_cross "$TOP/build-s390x" s390x-linux-gnu RelWithDebInfo &
S390X=$!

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

for leg in mipsel s390x; do
    pid=$MIPSEL
    [ $leg = s390x ] && pid=$S390X
    rc=0
    wait "$pid" || rc=$?
    echo "== $leg (static, under qemu-user): $(cat "$LEGS/$leg.seconds" 2>/dev/null || echo '?') s"
    cat "$LEGS/$leg.log"
    [ $rc -eq 0 ] || { echo "$leg leg failed" >&2; status=1; }
done
if [ -f "$TOP/build-mipsel/dlz655.exe" ]; then
    mipsel-linux-gnu-strip -o "$LEGS/dlz655.exe" "$TOP/build-mipsel/dlz655.exe"
    echo "stripped static mipsel binary (-Os): $(stat -c %s "$LEGS/dlz655.exe") bytes"
fi
echo "== fuzz targets, a few seconds each"
bash "$TOP/scripts/fuzz.sh" -j 4 5 || status=1
exit $status
