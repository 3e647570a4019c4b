#!/usr/bin/env bash
# Builds the static musl daemon for both MIPS byte orders (build-mipsel/ and
# build-mips/, soft float, -Os) and packs each with the init script and the
# default settings into an opkg package (.ipk):
#   bash scripts/package.sh [--exe BINARY] [--out DIR]
# --exe packs one binary already built (static, stripped, soft-float MIPS)
# instead of building; --out is where the .ipk goes (default the build tree).
# The architecture follows the binary's byte order: mipsel_24kc or mips_24kc,
# OpenWrt's names for MIPS32 without FPU. DLZ655_IPK_ARCH names another one of
# the same byte order (a 24Kc binary runs on the later cores too).
set -euo pipefail

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
EXE=""
OUT=""
while [ $# -gt 0 ]; do
    case $1 in
    --exe) EXE=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    *) echo "usage: $0 [--exe BINARY] [--out DIR]" >&2; exit 2 ;;
    esac
done
OPENWRT="$TOP/packaging/openwrt"
FILES="$OPENWRT/files"

# The architecture of a binary the package may carry, or a line why not.
package_arch() {
    local exe=$1 header attrs
    [ -f "$exe" ] || { echo "no binary at $exe" >&2; return 1; }
    # Each read whole before it is searched: grep -q ends a pipe early.
    header=$(readelf -h -l -S "$exe" 2>/dev/null) || { echo "$exe is not an ELF file" >&2; return 1; }
    if ! grep -q "Class: *ELF32" <<< "$header" || ! grep -q "MIPS R3000" <<< "$header"; then
        echo "$exe is not a 32-bit MIPS binary" >&2
        return 1
    fi
    # Without an FPU (and OpenWrt's kernels emulate none) a hard-float
    # binary dies at its first floating-point instruction.
    attrs=$(readelf -A "$exe")
    if ! grep -q "FP ABI: *Soft float" <<< "$attrs"; then
        echo "$exe is not soft-float" >&2
        return 1
    fi
    if grep -q "INTERP" <<< "$header"; then
        echo "$exe is linked dynamically; the package carries a static binary" >&2
        return 1
    fi
    if grep -q "\\.symtab" <<< "$header"; then
        echo "$exe is not stripped" >&2
        return 1
    fi
    local arch=mips_24kc prefix=mips_
    if grep -q "little endian" <<< "$header"; then
        arch=mipsel_24kc prefix=mipsel_
    fi
    if [ -n "${DLZ655_IPK_ARCH:-}" ]; then
        case $DLZ655_IPK_ARCH in
        "$prefix"*) arch=$DLZ655_IPK_ARCH ;;
        *) echo "$exe does not run on $DLZ655_IPK_ARCH (byte order)" >&2; return 1 ;;
        esac
    fi
    echo "$arch"
}

# The version the daemon prints, kept in CMakeLists.txt (as the feed Makefile reads it).
VERSION=$(sed -n 's/^project(dlz655 VERSION \([0-9.]*\).*/\1/p' "$TOP/CMakeLists.txt")
[ -n "$VERSION" ] || { echo "no project version in CMakeLists.txt" >&2; exit 1; }
RELEASE=$(sed -n 's/^PKG_RELEASE:=//p' "$OPENWRT/dlz655/Makefile")
[ -n "$RELEASE" ] || { echo "no PKG_RELEASE in the feed Makefile" >&2; exit 1; }
EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$TOP" log -1 --format=%ct 2>/dev/null || date +%s)}
# The daemon runs curl for the time-zone look-up; the default table is at an
# https address, which curl checks against the CA bundle.
DEPENDS="curl, ca-bundle"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# Reproducible members: root-owned, sorted, one time stamp, no gzip name/time.
pack() {
    tar --format=gnu --numeric-owner --owner=0 --group=0 --sort=name --mtime="@$EPOCH" \
        -C "$1" -cf - . | gzip -n -9 > "$2"
}

# pack_ipk BINARY ARCH DIR: the package of one binary, into DIR.
pack_ipk() {
    local exe=$1 arch=$2 out=$3
    local work="$WORK/$arch"
    local data="$work/data" control="$work/control"
    install -d -m0755 "$data/usr/bin" "$data/etc/init.d" "$data/etc/config" "$data/usr/home" \
        "$control"
    install -m0755 "$exe" "$data/usr/bin/dlz655.exe"
    # Modes as the feed Makefile's INSTALL_BIN and INSTALL_CONF give them.
    install -m0755 "$FILES/dlz655.init" "$data/etc/init.d/dlz655"
    install -m0600 "$FILES/dlsetting.config" "$data/etc/config/dlsetting"
    install -m0600 "$FILES/Z655.ini" "$data/usr/home/Z655.ini"

    # Installed-Size: the bytes of the files the package installs.
    local size
    size=$(find "$data" -type f -printf '%s\n' | awk '{ n += $1 } END { print n }')
    cat > "$control/control" <<EOF
Package: dlz655
Version: $VERSION-$RELEASE
Depends: $DEPENDS
Section: utils
Architecture: $arch
Installed-Size: $size
Description: Data logger of a photovoltaic plant
 Polls the plant's micro-inverters, hybrid inverters, CyberPower inverters
 and ADtek CS1 sensors over USB serial adapters once per sampling slot and
 writes XML, CSV and system log files. Statically linked (musl, soft float).
EOF
    chmod 0644 "$control/control"
    install -m0644 "$OPENWRT/ipk/conffiles" "$control/conffiles"
    install -m0755 "$OPENWRT/ipk/postinst" "$OPENWRT/ipk/prerm" "$control/"

    pack "$control" "$work/control.tar.gz"
    pack "$data" "$work/data.tar.gz"
    echo "2.0" > "$work/debian-binary"

    mkdir -p "$out"
    local ipk="$out/dlz655_${VERSION}-${RELEASE}_${arch}.ipk"
    (cd "$work" && ar rcD out.ipk debian-binary control.tar.gz data.tar.gz)
    mv -f "$work/out.ipk" "$ipk"
    echo "stripped static $arch binary: $(stat -c %s "$data/usr/bin/dlz655.exe") bytes"
    echo "package: $ipk ($(stat -c %s "$ipk") bytes)"
}

if [ -n "$EXE" ]; then
    ARCH=$(package_arch "$EXE")
    pack_ipk "$EXE" "$ARCH" "${OUT:-$(dirname "$EXE")}"
    exit 0
fi
# shellcheck source=scripts/setup.sh
source "$TOP/scripts/setup.sh"
for triplet in mipsel-linux-musl mips-linux-musl; do
    tree="$TOP/build-${triplet%%-*}"
    build_gateway "$tree" "$triplet" dlz655
    ARCH=$(package_arch "$tree/dlz655.exe")
    pack_ipk "$tree/dlz655.exe" "$ARCH" "${OUT:-$tree}"
done
