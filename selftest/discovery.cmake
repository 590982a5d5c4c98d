# Our tests as CTest sees them beyond the GoogleTest executables: the
# scenarios, each a CTest test of its own found by listing the suite, run
# against the stand-in hook beside it.
include(${PROJECT_SOURCE_DIR}/cmake/TestrunDiscovery.cmake)
testrun_discover_tests(primer_first_run PROPERTIES LABELS scenario TIMEOUT 300)

# The JUnit tests check every document with a real XML parser.
include(${CMAKE_CURRENT_LIST_DIR}/xml_parser.cmake)

# The listing step must register every scenario the suite lists, once each.
# A cross build lists through its emulator (a list, passed joined by spaces).
string(JOIN " " discovery_emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
add_test(NAME testrun_discovery_registers_each_scenario
  COMMAND ${CMAKE_COMMAND} -DSUITE=$<TARGET_FILE:primer_first_run> -DCTEST=${CMAKE_CTEST_COMMAND}
          "-DEMULATOR=${discovery_emulator}"
          -DBUILD_DIR=${CMAKE_BINARY_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/discovery_check.cmake)

# Parameterised tests are named by their cases' labels (each case type has a
# PrintTo): a name holding an object's bytes changes from build to build.
add_test(NAME selftest_names_hold_no_object_bytes
  COMMAND ${CMAKE_CTEST_COMMAND} -N
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
set_tests_properties(selftest_names_hold_no_object_bytes PROPERTIES
  FAIL_REGULAR_EXPRESSION "-byte object <")
