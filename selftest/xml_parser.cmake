# A real XML parser for the JUnit report's tests, linked into that test only.
find_package(LibXml2 REQUIRED)
target_link_libraries(junit_report_test PRIVATE LibXml2::LibXml2)
