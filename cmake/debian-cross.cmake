# Shared part of the cross toolchain files: Debian's cross compiler for
# DLZ655_TRIPLET, the libraries of that architecture from multiarch packages
# (dpkg --add-architecture), everything linked statically, and qemu-user to
# run what was built.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${DLZ655_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DLZ655_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${DLZ655_TRIPLET})

# Host programs (python3, qemu) from the host; headers, libraries and package
# configs only from the target's multiarch folders.
set(CMAKE_FIND_ROOT_PATH /usr/${DLZ655_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Fully static: the binary needs nothing on the target, and qemu-user runs it
# without a sysroot.
set(DLZ655_FULLY_STATIC ON CACHE BOOL "Link every executable statically")
# Only the parts of the static libc and C++ runtime that are called.
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--gc-sections")

find_program(DLZ655_QEMU NAMES qemu-${DLZ655_QEMU_ARCH}-static qemu-${DLZ655_QEMU_ARCH})
if(DLZ655_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DLZ655_QEMU})
endif()
