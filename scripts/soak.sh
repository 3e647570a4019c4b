#!/usr/bin/env bash
# A simulated day of the daemon against a 20-device generation-2 plant:
# resident memory and open descriptors every simulated hour, and the slots
# saved with every device's records. Not part of the test command.
#
#   scripts/soak.sh [--hours H] [--speed X] [--sample-time MIN] [--devices N]
#                   [--delay-us US] [--start "YYYY-MM-DD HH:MM:SS"] [--valgrind] [--keep]
#
# The defaults (24 h at x72) take about 20 minutes. Under valgrind the
# daemon runs some 30 times slower: give it a lower speed, e.g.
#   scripts/soak.sh --valgrind --hours 2 --speed 6
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

for a in "$@"; do
    if [ "$a" = "--valgrind" ] && ! command -v valgrind > /dev/null; then
        echo "valgrind is not installed (Debian package valgrind)" >&2
        exit 2
    fi
done
echo "== build"
build_tree "$TOP/build" -DDLZ655_WERROR=ON
DLZ655_EXE="$TOP/build/dlz655.exe" DLZ655_SOURCE_DIR="$TOP" PYTHONDONTWRITEBYTECODE=1 \
    exec /usr/bin/python3 "$TOP/scripts/soak.py" "$@"
