#!/usr/bin/env bash
# Installs what the build, the tests and the demo need (Debian packages),
# quietly when all is there, and configures and builds a build folder.
set -euo pipefail

PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libbenchmark-dev libiniparser-dev
          faketime python3 socat mbpoll libmodbus-dev)

install_missing() {
    local missing=() p
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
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

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
install_missing
