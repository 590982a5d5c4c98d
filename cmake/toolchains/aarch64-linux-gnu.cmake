# 64-bit Arm Linux, built with Debian's cross GCC (g++-aarch64-linux-gnu) and
# run under qemu-user, which takes the target's C and C++ libraries from the
# cross toolchain's directory.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# By its full path: our tests start programs without a search of PATH.
find_program(PRIMER_QEMU_AARCH64 qemu-aarch64)
if(NOT PRIMER_QEMU_AARCH64)
  message(FATAL_ERROR "qemu-aarch64 is missing: run scripts/install-deps aarch64")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${PRIMER_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)

# The one library of the target the build needs beyond those: terminfo, from
# Debian's arm64 libncurses-dev (its headers and static libtinfo), which
# `scripts/install-deps aarch64` unpacks into build/aarch64-deps. Nothing is
# installed for arm64 on the machine itself.
get_filename_component(PRIMER_AARCH64_DEPS "${CMAKE_CURRENT_LIST_DIR}/../../build/aarch64-deps"
                       ABSOLUTE)
if(NOT EXISTS "${PRIMER_AARCH64_DEPS}/usr/lib/aarch64-linux-gnu/libtinfo.a")
  message(FATAL_ERROR "arm64's terminfo library is not in ${PRIMER_AARCH64_DEPS}: "
                      "run scripts/install-deps aarch64")
endif()
set(TINFO_LIBRARY "${PRIMER_AARCH64_DEPS}/usr/lib/aarch64-linux-gnu/libtinfo.a"
    CACHE FILEPATH "arm64's terminfo library")
set(CURSES_TERM_INCLUDE "${PRIMER_AARCH64_DEPS}/usr/include" CACHE PATH "arm64's term.h")
