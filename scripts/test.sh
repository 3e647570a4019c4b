#!/usr/bin/env bash
# Runs every test: unit, interoperability and end-to-end tests on the normal
# build, and the unit tests again under AddressSanitizer and UBSan.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

JOBS=$(nproc)
[ "$JOBS" -lt 4 ] && JOBS=4  # the scenarios mostly wait on their simulated clocks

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
exit $status
