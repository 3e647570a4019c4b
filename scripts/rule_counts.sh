#!/usr/bin/env bash
# usage: rule_counts.sh [SRC]   (default: this tree's src)
#
# Counts, in the daemon's code (SRC without the unit tests, comments left
# out), the rules that are written in more than one place:
# - sleeps (sleep, usleep, nanosleep, clock_nanosleep) and reads of the time
#   (time(nullptr), clock_gettime), by file, with the files of src/services
#   (where the clock lives) shown apart;
# - send-and-retry loops: a for or while loop whose first 8 lines send a
#   frame (SendRequest, RegisterExchange, SendAllocatedAddress);
# - fixed places spelled more than once: string literals naming a path
#   below a folder of the root (its fixed part, up to a printf conversion),
#   counted with every literal that starts with that path.
# A heuristic read of the text: a call written another way is not seen.
set -euo pipefail
SRC=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/src}
cd "$SRC"

code_lines() {  # file:line:text of every code line matching $1
    grep -rnE "$1" . --include=*.cpp --include=*.h | grep -v '_test\.cpp:' |
        grep -vE '^[^:]+:[0-9]+:[[:space:]]*(//|\*)' | sed 's|^\./||'
}

by_file() {
    local lines=$1 what=$2 all out
    all=$(printf '%s' "$lines" | grep -c . || true)
    out=$(printf '%s' "$lines" | grep -v '^services/' | grep -c . || true)
    echo "$what: $all calls in $(printf '%s' "$lines" | cut -d: -f1 | sort -u | grep -c . || true) files;" \
         "outside src/services: $out in $(printf '%s' "$lines" | grep -v '^services/' | cut -d: -f1 | sort -u | grep -c . || true) files"
    printf '%s\n' "$lines" | grep . | cut -d: -f1 | sort | uniq -c | sed 's/^/   /'
}

by_file "$(code_lines '\b(usleep|sleep|nanosleep|clock_nanosleep)[[:space:]]*\(')" "sleeps"
by_file "$(code_lines '\btime\((nullptr|NULL|0)\)')" "time(nullptr)"
by_file "$(code_lines '\bclock_gettime[[:space:]]*\(')" "clock_gettime"

loops=$(find . -name '*.cpp' ! -name '*_test.cpp' | sort | while read -r f; do
    awk -v f="${f#./}" '
        /^[[:space:]]*(for|while)[[:space:]]*\(/ { start = NR; head = $0; next }
        start && NR - start <= 8 && /(SendRequest|RegisterExchange|SendAllocatedAddress)\(/ {
            sub(/^[[:space:]]+/, "", head); print "   " f ":" start ": " head; start = 0 }' "$f"
done)
echo "send-and-retry loops: $(printf '%s' "$loops" | grep -c . || true)"
[ -z "$loops" ] || printf '%s\n' "$loops"

echo "fixed places spelled more than once:"
/usr/bin/python3 - <<'PY'
import os, re
literal = re.compile(r'"((?:[^"\\]|\\.)*)"')
path = re.compile(r'^/[A-Za-z0-9_.%-]+/[A-Za-z0-9_.%/-]*[A-Za-z0-9_]')
found = []
for d, _, names in os.walk("."):
    for name in sorted(names):
        if not name.endswith((".cpp", ".h")) or name.endswith("_test.cpp"):
            continue
        p = os.path.join(d, name)[2:]
        for n, line in enumerate(open(p, errors="replace"), 1):
            if line.lstrip().startswith(("//", "*")):
                continue
            for m in literal.finditer(line.split("//")[0]):
                if path.match(m.group(1)):
                    fixed = m.group(1).split("%")[0].rstrip("/")
                    if fixed.count("/") >= 2:
                        found.append((p, n, fixed))
places = sorted({f[2] for f in found})
twice = 0
for place in places:
    where = [f for f in found if f[2] == place or f[2].startswith(place + "/")]
    if len(where) > 1:
        twice += 1
        files = sorted({w[0] for w in where})
        print("   %s: %d literals in %d files (%s)" % (place, len(where), len(files),
              ", ".join("%s:%d" % (w[0], w[1]) for w in where)))
print("   %d of %d places" % (twice, len(places)))
PY
