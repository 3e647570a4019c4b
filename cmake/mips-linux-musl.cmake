# Big-endian MIPS32r2 without FPU, musl (OpenWrt's mips_24kc: ath79, QCA
# AR9331, QCA95xx), run under qemu as a 24Kc, which has no FPU:
#   cmake -S . -B build-mips -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-musl.cmake
set(CMAKE_SYSTEM_PROCESSOR mips)
set(DLZ655_TRIPLET mips-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake)
