# Big-endian 64-bit IBM Z: the big-endian target for which Debian ships every
# library the build needs, so byte-order faults show in the unit tests.
#   cmake -S . -B build-s390x -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(DLZ655_TRIPLET s390x-linux-gnu)
set(DLZ655_QEMU_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
