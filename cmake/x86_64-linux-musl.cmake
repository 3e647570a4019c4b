# The gateway's build (static musl, libc++, -Os) for this machine's CPU, to
# measure its memory natively:
#   cmake -S . -B build-musl64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-linux-musl.cmake
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(DLZ655_TRIPLET x86_64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake)
