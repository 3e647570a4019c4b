#!/usr/bin/env python3
# usage: scripts/places_twice.py [TREE]  (default: this checkout)
#
# Places spelled more than once in src/ (unit tests excluded): every path
# token in a string literal of code (comments stripped); a token counts for
# itself and for each shorter token that is a folder above it (top folders
# such as /tmp or /dev excepted).
import collections, glob, os, re, sys
root = os.path.normpath(sys.argv[1] if len(sys.argv) > 1 else
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
tok = re.compile(r'(?<![A-Za-z0-9_<])/(?:tmp|usr|etc|dev|mnt)(?:/[A-Za-z0-9_.\-]*)*')
seen = collections.defaultdict(list)
for f in sorted(glob.glob(root + '/src/**/*.*', recursive=True)):
    if re.search(r'_test\.(cpp|h)$', f):
        continue
    for n, line in enumerate(open(f, encoding='utf-8', errors='replace'), 1):
        code, quoted = '', False
        for i, c in enumerate(line):
            if c == '"' and (i == 0 or line[i - 1] != '\\'):
                quoted = not quoted
            if not quoted and line.startswith('//', i):
                break
            code += c
        for lit in re.findall(r'"((?:[^"\\]|\\.)*)"', code):
            for t in tok.findall(lit):
                seen[t.rstrip('/')].append('%s:%d' % (f[len(root) + 1:], n))
count = {t: list(v) for t, v in seen.items()}
for t in seen:
    for u in seen:
        if u != t and t.count('/') > 1 and u.startswith(t + '/'):
            count[t] += seen[u]
twice = {t: v for t, v in count.items() if len(v) > 1}
for t in sorted(twice):
    print('%-22s %d  %s' % (t, len(twice[t]), ' '.join(twice[t])))
print('places spelled more than once:', len(twice))
