# The portable POSIX build on Linux (PRIMER_PLATFORM=posix): the programs are
# compiled with glibc's GNU extensions hidden, so that a call only Linux has
# fails to compile here instead of on the first Mac that builds them.
#
# POSIX.1-2008 with XSI. _DEFAULT_SOURCE stays on: it gives back the BSD names
# (d_type and DT_DIR, NSIG, MAP_ANONYMOUS, ...) that macOS also offers by
# default; without it the check would refuse code a Mac compiles. What it lets
# through that macOS lacks is small and listed in docs/porting.md for a first
# run on a Mac. The headers in posix-only/ shadow the Linux-only ones (and
# take the Linux-only socket flags out of <sys/socket.h>) with an error.
#
# Only the programs get these: our own tests stay Linux programs that watch
# the portable build from outside (through /proc, among others).
add_library(primer_posix_only INTERFACE)
# LLVM's C++ library calls a few of the hidden functions in its own headers on
# glibc: libcxx_needs_gnu.h declares them, first thing in every source.
target_compile_options(primer_posix_only INTERFACE -U_GNU_SOURCE
  "SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/posix-only/libcxx_needs_gnu.h")
target_compile_definitions(primer_posix_only INTERFACE
  _POSIX_C_SOURCE=200809L _XOPEN_SOURCE=700 _DEFAULT_SOURCE)
target_include_directories(primer_posix_only SYSTEM BEFORE INTERFACE
  ${CMAKE_CURRENT_LIST_DIR}/posix-only)
