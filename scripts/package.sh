#!/usr/bin/env bash
# Builds the static mipsel daemon (build-mipsel/, -Os) and packs it with the
# init script and the default settings into an opkg package (.ipk):
#   bash scripts/package.sh [--exe BINARY] [--out DIR]
# --exe packs a binary already built (static, mipsel) instead of building;
# --out is where the .ipk goes (default build-mipsel/). DLZ655_IPK_ARCH sets
# the opkg architecture (default mipsel_24kc, the usual MIPS32 little-endian
# target; the binary is static, so any mipsel gateway runs it).
set -euo pipefail

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
EXE=""
OUT="$TOP/build-mipsel"
while [ $# -gt 0 ]; do
    case $1 in
    --exe) EXE=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    *) echo "usage: $0 [--exe BINARY] [--out DIR]" >&2; exit 2 ;;
    esac
done
ARCH=${DLZ655_IPK_ARCH:-mipsel_24kc}
OPENWRT="$TOP/packaging/openwrt"
STRIP=mipsel-linux-gnu-strip
READELF=mipsel-linux-gnu-readelf

if [ -z "$EXE" ]; then
    # shellcheck source=scripts/setup.sh
    source "$TOP/scripts/setup.sh"
    build_mipsel "$TOP/build-mipsel" dlz655
    EXE="$TOP/build-mipsel/dlz655.exe"
fi
[ -f "$EXE" ] || { echo "no binary at $EXE" >&2; exit 1; }
if ! "$READELF" -h "$EXE" 2>/dev/null | grep -q "little endian" ||
   ! "$READELF" -h "$EXE" | grep -q "MIPS R3000"; then
    echo "$EXE is not a little-endian MIPS binary" >&2
    exit 1
fi
if "$READELF" -l "$EXE" | grep -q INTERP; then
    echo "$EXE is linked dynamically; the package carries a static binary" >&2
    exit 1
fi

# The version the daemon prints, kept in CMakeLists.txt (as the feed Makefile reads it).
VERSION=$(sed -n 's/^project(dlz655 VERSION \([0-9.]*\).*/\1/p' "$TOP/CMakeLists.txt")
[ -n "$VERSION" ] || { echo "no project version in CMakeLists.txt" >&2; exit 1; }
RELEASE=$(sed -n 's/^PKG_RELEASE:=//p' "$OPENWRT/Makefile")
EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$TOP" log -1 --format=%ct 2>/dev/null || date +%s)}

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
DATA="$WORK/data"
CONTROL="$WORK/control"
install -d -m0755 "$DATA/usr/bin" "$DATA/etc/init.d" "$DATA/etc/config" "$DATA/usr/home" "$CONTROL"
"$STRIP" -o "$DATA/usr/bin/dlz655.exe" "$EXE"
chmod 0755 "$DATA/usr/bin/dlz655.exe"
# Modes as the feed Makefile's INSTALL_BIN and INSTALL_CONF give them.
install -m0755 "$OPENWRT/files/dlz655.init" "$DATA/etc/init.d/dlz655"
install -m0600 "$OPENWRT/files/dlsetting.config" "$DATA/etc/config/dlsetting"
install -m0600 "$OPENWRT/files/Z655.ini" "$DATA/usr/home/Z655.ini"

# Installed-Size: the bytes of the files the package installs.
SIZE=$(find "$DATA" -type f -printf '%s\n' | awk '{ n += $1 } END { print n }')
cat > "$CONTROL/control" <<EOF
Package: dlz655
Version: $VERSION-$RELEASE
Section: utils
Architecture: $ARCH
Installed-Size: $SIZE
Description: Data logger of a photovoltaic plant
 Polls the plant's micro-inverters, hybrid inverters, CyberPower inverters
 and ADtek CS1 sensors over USB serial adapters once per sampling slot and
 writes XML, CSV and system log files. Statically linked: no dependencies.
EOF
chmod 0644 "$CONTROL/control"
install -m0644 "$OPENWRT/ipk/conffiles" "$CONTROL/conffiles"
install -m0755 "$OPENWRT/ipk/postinst" "$OPENWRT/ipk/prerm" "$CONTROL/"

# Reproducible members: root-owned, sorted, one time stamp, no gzip name/time.
pack() {
    tar --format=gnu --numeric-owner --owner=0 --group=0 --sort=name --mtime="@$EPOCH" \
        -C "$1" -cf - . | gzip -n -9 > "$2"
}
pack "$CONTROL" "$WORK/control.tar.gz"
pack "$DATA" "$WORK/data.tar.gz"
echo "2.0" > "$WORK/debian-binary"

mkdir -p "$OUT"
IPK="$OUT/dlz655_${VERSION}-${RELEASE}_${ARCH}.ipk"
rm -f "$WORK/out.ipk"
(cd "$WORK" && ar rcD out.ipk debian-binary control.tar.gz data.tar.gz)
mv -f "$WORK/out.ipk" "$IPK"
echo "stripped static mipsel binary: $(stat -c %s "$DATA/usr/bin/dlz655.exe") bytes"
echo "package: $IPK ($(stat -c %s "$IPK") bytes)"
