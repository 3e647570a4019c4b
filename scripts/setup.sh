#!/usr/bin/env bash
# Installs what the build, the tests and the demo need (Debian packages),
# quietly when all is there, and configures and builds a build folder.
set -euo pipefail

PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libbenchmark-dev libiniparser-dev
          faketime python3 socat mbpoll libmodbus-dev shellcheck chromium strace
          clang-14 libclang-rt-14-dev)
# Cross builds (little-endian 32-bit MIPS, big-endian s390x), their libraries
# from Debian's multiarch packages, and qemu-user to run what they build.
FOREIGN_ARCHES=(mipsel s390x)
# libc6 of each foreign architecture is named: apt's resolver otherwise gives up on
# libiniparser1 of that architecture.
PACKAGES+=(g++-mipsel-linux-gnu g++-s390x-linux-gnu qemu-user-static binutils
           libc6:mipsel libc6:s390x
           libiniparser-dev:mipsel libgtest-dev:mipsel libiniparser-dev:s390x libgtest-dev:s390x)

install_missing() {
    local missing=() p a sudo="" update=0
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    for a in "${FOREIGN_ARCHES[@]}"; do
        if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
            echo "Adding architecture $a"
            $sudo dpkg --add-architecture "$a"
            update=1
        fi
    done
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && [ $update -eq 0 ] && return 0
    $sudo apt-get update -qq
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
}

# build_tree DIR [cmake options...]
build_tree() {
    local dir=$1
    shift
    local log
    log=$(mktemp)
    if ! { cmake -S "$TOP" -B "$dir" -G Ninja "$@" && ninja -C "$dir"; } > "$log" 2>&1; then
        cat "$log"
        rm -f "$log"
        echo "build in $dir failed" >&2
        return 1
    fi
    rm -f "$log"
}

# build_cross DIR TRIPLET BUILD_TYPE [ninja targets...]: a static cross tree.
build_cross() {
    local dir=$1 triplet=$2 type=$3
    shift 3
    local log
    log=$(mktemp)
    if ! { cmake -S "$TOP" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOP/cmake/$triplet.cmake" \
               -DCMAKE_BUILD_TYPE="$type" -DDLZ655_WERROR=ON -DDLZ655_BENCH=OFF &&
           ninja -C "$dir" "$@"; } > "$log" 2>&1; then
        cat "$log"
        rm -f "$log"
        echo "build in $dir failed" >&2
        return 1
    fi
    rm -f "$log"
}

# The gateway's build: what the package carries, at -Os.
build_mipsel() {
    build_cross "$1" mipsel-linux-gnu MinSizeRel "${@:2}"
}

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
install_missing
