#!/usr/bin/env bash
# Runs the daemon's main job on a simulated gateway: a fresh sandbox root
# with its model list and uci settings, the clock started just before a
# slot and sped up, a few sampling cycles, then a summary of what was written.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

CYCLES=${CYCLES:-3}
START=${START:-"2024-03-05 10:09:50"}
build_tree "$TOP/build"

ROOT=$(mktemp -d /tmp/dlz655-demo-XXXXXX)
DAEMON=""
cleanup() {
    [ -n "$DAEMON" ] && kill "$DAEMON" 2>/dev/null && wait "$DAEMON" 2>/dev/null
    [ "${KEEP:-0}" = 1 ] || rm -rf "$ROOT"
}
trap cleanup EXIT

mkdir -p "$ROOT"/usr/home "$ROOT"/etc/config "$ROOT"/tmp "$ROOT"/dev
day=$(date -u -d "$START" +%Y%m%d)
# The test family copies into the dated folders; a real family makes them.
for kind in LOG ERRLOG ENV; do mkdir -p "$ROOT/tmp/test/XML/$kind/$day"; done

cat > "$ROOT/etc/config/dlsetting" <<CONF
config sms
	option sample_time '5'
	option upload_time '15'
	option cleartx_delay '100'

config comport
	option com1_baud '9600'
CONF
cat > "$ROOT/usr/home/Z655.ini" <<INI
[morvek]
delay1 = 1000
delay2 = 500
plcid = 0x00,0x05,0x00,0x01,0x00,0x00,0x00,0xFF
INI
: > "$ROOT/usr/home/ModelList"
for i in 0 1 2 3 4 5; do
    printf '%04d Addr:%03d DEVID:%d Port:COM%d Model:Test\n' $i $((i + 1)) $((i + 1)) $((i % 4 + 1)) \
        >> "$ROOT/usr/home/ModelList"
done

LIB=$(ls /usr/lib/*/faketime/libfaketime.so.1 | head -n 1)
echo "Sandbox root: $ROOT"
echo "Starting dlz655.exe at $START (clock x30), $CYCLES cycles ..."
DLZ655_ROOT=$ROOT PATH="$TOP/tools/standins:$PATH" TZ=UTC LD_PRELOAD=$LIB \
    FAKETIME="@$START x30" FAKETIME_DONT_RESET=1 \
    "$TOP/build/dlz655.exe" > "$ROOT/console.log" 2> "$ROOT/stderr.log" &
DAEMON=$!

for _ in $(seq 1 600); do
    done_cycles=$(grep -c '^======= main loop end =======$' "$ROOT/console.log" || true)
    [ "$done_cycles" -ge "$CYCLES" ] && break
    kill -0 "$DAEMON" 2>/dev/null || { echo "dlz655.exe ended early"; tail -20 "$ROOT/console.log"; exit 1; }
    sleep 0.2
done
kill "$DAEMON"; wait "$DAEMON" 2>/dev/null || true
DAEMON=""

echo
echo "== Cycles run: $(grep -c '^==== Run main loop start ====$' "$ROOT/console.log")"
echo "== Files written (size in bytes):"
(cd "$ROOT" && find tmp -type f ! -name '.*' -printf '%s\t/%p\n' | sort -k2)
echo
echo "== One LOG slot file:"
first=$(ls "$ROOT/tmp/test/XML/LOG/$day" | head -n 1)
[ -n "$first" ] && { cat "$ROOT/tmp/test/XML/LOG/$day/$first"; echo; }
echo "== Console: $ROOT/console.log ($(wc -l < "$ROOT/console.log") lines)$([ "${KEEP:-0}" = 1 ] || echo ', removed at exit; KEEP=1 keeps it')"
