# Little-endian MIPS32r2 without FPU, musl (OpenWrt's mipsel_24kc: ramips
# MT7620, MT7628, MT7621), run under qemu as a 24Kc, which has no FPU:
#   cmake -S . -B build-mipsel -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-musl.cmake
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(DLZ655_TRIPLET mipsel-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake)
