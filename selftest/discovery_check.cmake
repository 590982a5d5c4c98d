# Run as a test (cmake -P): the CTest tests labelled `scenario` must be
# exactly the scenarios the suite lists, one each, in its order. Expects
# SUITE (the suite executable), CTEST (the ctest executable) and BUILD_DIR;
# EMULATOR, the command line a cross-built suite runs under, may be empty.
cmake_minimum_required(VERSION 3.25)

separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
execute_process(COMMAND ${emulator} "${SUITE}" --list --format terse
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the suite's listing failed with ${status}")
endif()
string(REGEX MATCHALL "[^\n]+: test\n" listed "${listing}")
list(TRANSFORM listed REPLACE ": test\n$" "")

execute_process(COMMAND "${CTEST}" -N -L scenario
  WORKING_DIRECTORY "${BUILD_DIR}" OUTPUT_VARIABLE registered RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest -N failed with ${status}")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]+" tests "${registered}")
list(TRANSFORM tests REPLACE "^Test +#[0-9]+: " "")

list(LENGTH listed listed_count)
if(listed_count EQUAL 0 OR NOT "${tests}" STREQUAL "${listed}")
  message(FATAL_ERROR "the suite lists:\n  ${listed}\nCTest registered:\n  ${tests}")
endif()
message(STATUS "${listed_count} scenarios, each registered once")
