# A real XML parser for the JUnit report's tests.
find_package(LibXml2 REQUIRED)
if(TARGET junit_report_test)  # not built under PRIMER_THREADED_TESTS_ONLY
  target_link_libraries(junit_report_test PRIVATE LibXml2::LibXml2)
endif()

# The end-to-end fault tests parse the suite's own JSON stream and JUnit
# document the same way.
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(fault_injection_test PRIVATE LibXml2::LibXml2 nlohmann_json::nlohmann_json)
