#!/usr/bin/env bash
# Runs the daemon's main job on a simulated gateway: a fresh sandbox root
# with a USB stick, the model list, the uci settings and the INI file; the
# plant simulator playing a mixed plant: a power-line coordinator with three
# micro-inverters and a hybrid inverter on COM1, two CyberPower inverters on
# COM2 and an ADtek temperature sensor on COM3; the daemon's clock started
# just before a slot and sped up; a few sampling cycles; then a summary of
# what it wrote, and the day report of the simulated day (tools/dayreport),
# a page that outlives the sandbox.
#
# Settings (environment): CYCLES, START, SPEED; EXE, a built daemon to run
# instead of building this tree's; ROOT, an absent or empty folder to use as
# the sandbox root (kept at exit, like KEEP=1); REPORT, where the day report
# goes. CLOCK=step runs the daemon on tools/stepclock instead of libfaketime:
# its time then moves only when it sleeps, so a run repeats byte for byte,
# and it ends itself at STOP (a time of the simulated day; CYCLES is then
# only checked). STEPCLOCK_SO: that library, built already.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

CYCLES=${CYCLES:-3}
START=${START:-"2024-03-05 10:09:40"}
SPEED=${SPEED:-10}
if [ -n "${EXE:-}" ]; then
    [ -x "$EXE" ] || { echo "no daemon at $EXE" >&2; exit 1; }
else
    build_tree "$TOP/build"
    EXE=$TOP/build/dlz655.exe
fi

if [ -n "${ROOT:-}" ]; then
    # A given root: it must be fresh, since every file in it is taken as written
    # by this run; it is kept for whoever asked for it.
    mkdir -p "$ROOT"
    [ -z "$(ls -A "$ROOT")" ] || { echo "sandbox root $ROOT is not empty" >&2; exit 1; }
    ROOT=$(cd "$ROOT" && pwd)
    KEEP=1
else
    ROOT=$(mktemp -d /tmp/dlz655-demo-XXXXXX)
fi
DAEMON="" SIM="" CLOCKDIR=""
cleanup() {
    [ -n "$CLOCKDIR" ] && rm -rf "$CLOCKDIR"
    [ -n "$DAEMON" ] && kill "$DAEMON" 2>/dev/null && wait "$DAEMON" 2>/dev/null
    [ -n "$SIM" ] && kill "$SIM" 2>/dev/null && wait "$SIM" 2>/dev/null
    [ "${KEEP:-0}" = 1 ] || rm -rf "$ROOT"
}
trap cleanup EXIT

mkdir -p "$ROOT"/usr/home "$ROOT"/etc/config "$ROOT"/tmp "$ROOT"/dev "$ROOT"/mnt
# A USB stick is present: the native family finds it as /dev/sda1 at /mnt,
# the others as /tmp/run/mountd/sda1. The last family of the roster copies
# the slot files, so they land on the latter.
: > "$ROOT/dev/sda1"
mkdir -p "$ROOT/tmp/run/mountd/sda1"

cat > "$ROOT/etc/config/dlsetting" <<CONF
config sms
	option sample_time '1'
	option upload_time '15'
	option delay_time_1 '2000000'
	option delay_time_2 '2000000'
	option delay_time '300000'
	option cleartx_delay '100'

config comport
	option com1_baud '9600'
	option com1_data_bits '8'
	option com1_parity 'None'
	option com1_stop_bits '1'
	option com2_baud '9600'
	option com2_data_bits '8'
	option com2_parity 'None'
	option com2_stop_bits '1'
	option com3_baud '9600'
	option com3_data_bits '8'
	option com3_parity 'None'
	option com3_stop_bits '1'
CONF
cat > "$ROOT/etc/config/network" <<CONF
config device 'lan_dev'
	option macaddr '00:1A:2B:3C:4D:5E'
CONF
cat > "$ROOT/usr/home/Z655.ini" <<INI
[morvek]
delay1 = 1000
delay2 = 500
plcid = 0x00,0x05,0x00,0x01,0x00,0x00,0x00,0xFF
INI
cat > "$ROOT/usr/home/ModelList" <<LIST
0000 Addr:001 DEVID:1 Port:COM1 Model:Morvek
0001 Addr:011 DEVID:2 Port:COM2 Model:CyberPower-1P
0002 Addr:012 DEVID:3 Port:COM2 Model:CyberPower-1P
0003 Addr:021 DEVID:5 Port:COM3 Model:ADtek-CS1-T
LIST

# Generation 2: the devices announce themselves in the discovery sweep.
mkdir -p "$ROOT/plantsim"
cat > "$ROOT/plantsim/scenario.json" <<JSON
{"log": "frames.jsonl",
 "ports": {"1": {"protocol": "coordinator", "generation": 2,
   "devices": [
     {"serial": "0000000112345678", "kind": "mi", "channels": 1, "slot": 3,
      "power": {"Total_Pac": 2456, "Ch1_Pac": 2456}},
     {"serial": "0000000312345679", "kind": "mi", "channels": 2, "slot": 7},
     {"serial": "000000031234567A", "kind": "mi", "channels": 2, "slot": 11},
     {"serial": "00000C0312345680", "kind": "hybrid", "slot": 15}]},
  "2": {"protocol": "modbus", "devices": [
     {"address": 2, "kind": "cyberpower", "serial": "CP1P-ROOF-EAST",
      "events": {"I_Event_3_Vendor": 1024}},
     {"address": 3, "kind": "cyberpower", "serial": "CP1P-ROOF-WEST"}]},
  "3": {"protocol": "modbus", "devices": [
     {"address": 5, "kind": "adtek", "temperature": 2345, "point": 2}]}}}
JSON
/usr/bin/python3 "$TOP/tools/plantsim/plantsim.py" "$ROOT/plantsim/scenario.json" --root "$ROOT" \
    > "$ROOT/plantsim/stdout.log" 2> "$ROOT/plantsim/stderr.log" &
SIM=$!
for _ in $(seq 1 100); do grep -q "plantsim ready" "$ROOT/plantsim/stdout.log" && break; sleep 0.1; done
grep -q "plantsim ready" "$ROOT/plantsim/stdout.log" || { echo "simulator did not start"; cat "$ROOT/plantsim/stderr.log"; exit 1; }

echo "Sandbox root: $ROOT"
echo "Starting dlz655.exe at $START (clock x$SPEED), $CYCLES cycles, simulated plant on COM1 to COM3 ..."
if [ "${CLOCK:-faketime}" = step ]; then
    [ -n "${STOP:-}" ] || { echo "CLOCK=step needs STOP" >&2; exit 1; }
    CLOCKDIR=$(mktemp -d /tmp/dlz655-stepclock-XXXXXX)
    if [ -z "${STEPCLOCK_SO:-}" ]; then
        STEPCLOCK_SO=$CLOCKDIR/stepclock.so
        cc -O2 -shared -fPIC -o "$STEPCLOCK_SO" "$TOP/tools/stepclock/stepclock.c" -ldl
    fi
    DLZ655_ROOT=$ROOT PATH="$TOP/tools/standins:$PATH" TZ=UTC LD_PRELOAD=$STEPCLOCK_SO \
        STEPCLOCK_START=$(TZ=UTC date -d "$START" +%s) STEPCLOCK_STOP=$(TZ=UTC date -d "$STOP" +%s) \
        STEPCLOCK_SPEED=$SPEED STEPCLOCK_STATE=$CLOCKDIR/clock \
        "$EXE" > "$ROOT/console.log" 2> "$ROOT/stderr.log" &
    DAEMON=$!
    wait "$DAEMON" || true
    DAEMON=""
    done_cycles=$(grep -c '^======= main loop end =======$' "$ROOT/console.log" || true)
    [ "$done_cycles" -ge "$CYCLES" ] || { echo "dlz655.exe ran $done_cycles cycles by $STOP"; tail -20 "$ROOT/console.log"; exit 1; }
else
    LIB=$(ls /usr/lib/*/faketime/libfaketime.so.1 | head -n 1)
    DLZ655_ROOT=$ROOT PATH="$TOP/tools/standins:$PATH" TZ=UTC LD_PRELOAD=$LIB \
        FAKETIME="@$START x$SPEED" FAKETIME_DONT_RESET=1 \
        "$EXE" > "$ROOT/console.log" 2> "$ROOT/stderr.log" &
    DAEMON=$!

    for _ in $(seq 1 1500); do
        done_cycles=$(grep -c '^======= main loop end =======$' "$ROOT/console.log" || true)
        [ "$done_cycles" -ge "$CYCLES" ] && break
        kill -0 "$DAEMON" 2>/dev/null || { echo "dlz655.exe ended early"; tail -20 "$ROOT/console.log"; exit 1; }
        sleep 0.2
    done
    kill "$DAEMON"; wait "$DAEMON" 2>/dev/null || true
    DAEMON=""
fi

echo
echo "== Cycles run: $(grep -c '^==== Run main loop start ====$' "$ROOT/console.log")," \
     "devices registered: $(grep -o 'm_snCount = [0-9]*' "$ROOT/console.log" | tail -n 1)"
echo "== Files written (size in bytes):"
(cd "$ROOT" && find mnt tmp usr/home -type f ! -path 'tmp/.uci/*' -printf '%s\t/%p\n' | sort -k2)
echo
for kind in LOG ENV; do
    first=$(find "$ROOT/tmp/run/mountd/sda1/XML/$kind" -type f 2>/dev/null | sort | tail -n 1)
    if [ -n "$first" ]; then
        echo "== $kind slot file ${first#$ROOT}:"
        head -c 1200 "$first"; echo; echo
    fi
done
echo "== White list /usr/home/White-List.txt:"
cat "$ROOT/usr/home/White-List.txt" 2>/dev/null || echo "(none)"
echo
echo "== Frames the simulator received: $(wc -l < "$ROOT/plantsim/frames.jsonl")"
echo "== Console: $ROOT/console.log ($(wc -l < "$ROOT/console.log") lines)$([ "${KEEP:-0}" = 1 ] || echo ', removed at exit; KEEP=1 keeps it')"

REPORT=${REPORT:-$TOP/build/demo-dayreport.html}
echo
echo "== Day report of the simulated day:"
DLZ655_ROOT=$ROOT /usr/bin/python3 -B "$TOP/tools/dayreport/dayreport.py" --out "$REPORT"
