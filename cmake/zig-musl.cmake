# Shared part of the musl toolchain files: zig (pinned in tools/zig, installed
# by scripts/setup.sh) compiles for DLZ655_TRIPLET with its own musl and
# libc++, everything is linked statically, collected by section and stripped,
# and qemu-user runs what was built.
set(CMAKE_SYSTEM_NAME Linux)
get_filename_component(DLZ655_ZIG_DIR ${CMAKE_CURRENT_LIST_DIR}/../tools/zig ABSOLUTE)
set(CMAKE_C_COMPILER ${DLZ655_ZIG_DIR}/${DLZ655_TRIPLET}-cc)
set(CMAKE_CXX_COMPILER ${DLZ655_ZIG_DIR}/${DLZ655_TRIPLET}-c++)
set(CMAKE_AR ${DLZ655_ZIG_DIR}/zig-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${DLZ655_ZIG_DIR}/zig-ranlib CACHE FILEPATH "Archive indexer")

# Nothing of the host's libraries or headers: zig brings the target's libc,
# and the rest (GoogleTest) is built from source.
set(CMAKE_FIND_ROOT_PATH ${DLZ655_ZIG_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(DLZ655_FULLY_STATIC ON CACHE BOOL "Link every executable statically")
# Fully static already; zig links its own libc++ and compiler runtime.
set(DLZ655_STATIC_RUNTIME OFF CACHE BOOL "Link libstdc++ and libgcc into the daemon")
# No iniparser for musl: the daemon's own reader of the INI file.
set(DLZ655_INIPARSER OFF CACHE STRING "Read the INI file with iniparser (ON, OFF, AUTO)")
# libc++abi's terminate handler links its demangler (~90 KB); the daemon's
# own prints one line and aborts.
set(DLZ655_OWN_TERMINATE ON CACHE BOOL "Link the daemon's own terminate handler (libc++abi)")
set(DLZ655_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources built with the tree")

# The gateway's CPUs: MIPS32r2 without FPU, in either byte order; qemu plays
# a 24Kc, which has none either, so an FPU instruction fails the tests.
set(DLZ655_CPU_FLAGS "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips")
  set(DLZ655_CPU_FLAGS "-mcpu=mips32r2+soft_float")
  set(DLZ655_QEMU_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  set(DLZ655_QEMU_CPU -cpu 24Kc)
endif()
# -mcpu goes to the link too: zig builds musl and libc++ for that CPU.
set(CMAKE_C_FLAGS_INIT "${DLZ655_CPU_FLAGS} -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "${DLZ655_CPU_FLAGS} -ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--gc-sections -s")

if(DLZ655_QEMU_ARCH)
  find_program(DLZ655_QEMU NAMES qemu-${DLZ655_QEMU_ARCH}-static qemu-${DLZ655_QEMU_ARCH})
  if(DLZ655_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${DLZ655_QEMU} ${DLZ655_QEMU_CPU})
  endif()
endif()
