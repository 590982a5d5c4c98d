# GoogleTest for our tests. Debian's libgtest is built for the machine's own
# architecture and GCC's standard library (libstdc++): a cross build, or one
# with libc++, cannot link it and builds GoogleTest here instead, from the
# sources of Debian's googletest package. Either way the targets are
# GTest::gtest and GTest::gtest_main.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("
#include <version>
#ifndef _LIBCPP_VERSION
#error GCC's standard library
#endif
int main() {}" PRIMER_USES_LIBCXX)
if(PRIMER_USES_LIBCXX OR CMAKE_CROSSCOMPILING)
  set(gtest_from_source_default ON)
else()
  set(gtest_from_source_default OFF)
endif()
option(PRIMER_GTEST_FROM_SOURCE "Build GoogleTest from its sources instead of using the installed library"
       ${gtest_from_source_default})
set(PRIMER_GTEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH
    "GoogleTest's sources, for PRIMER_GTEST_FROM_SOURCE")

if(NOT PRIMER_GTEST_FROM_SOURCE)
  find_package(GTest REQUIRED)
  return()
endif()

if(NOT EXISTS ${PRIMER_GTEST_SOURCE_DIR}/src/gtest-all.cc)
  message(FATAL_ERROR "GoogleTest's sources are not in ${PRIMER_GTEST_SOURCE_DIR}: install "
                      "Debian's googletest package (scripts/install-deps does) or set "
                      "PRIMER_GTEST_SOURCE_DIR")
endif()
add_library(primer_gtest STATIC ${PRIMER_GTEST_SOURCE_DIR}/src/gtest-all.cc)
target_include_directories(primer_gtest SYSTEM PUBLIC ${PRIMER_GTEST_SOURCE_DIR}/include)
target_include_directories(primer_gtest PRIVATE ${PRIMER_GTEST_SOURCE_DIR})
target_link_libraries(primer_gtest PUBLIC Threads::Threads)
# Built for a quick build, as our tests are: its speed does not matter.
target_compile_options(primer_gtest PRIVATE -O0 -g0)
add_library(primer_gtest_main STATIC ${PRIMER_GTEST_SOURCE_DIR}/src/gtest_main.cc)
target_link_libraries(primer_gtest_main PUBLIC primer_gtest)
add_library(GTest::gtest ALIAS primer_gtest)
add_library(GTest::gtest_main ALIAS primer_gtest_main)
