# Fails when the shipped executable holds the name of a test-only environment setting, or when the
# tests' executable (which reads them) does not: then the search itself would be broken.
file(STRINGS "${SHIPPED}" shipped REGEX "MIRVEK_TEST_")
if(shipped)
  message(FATAL_ERROR "the shipped executable reads test-only settings: ${shipped}")
endif()
file(STRINGS "${TEST_BUILD}" test_build REGEX "MIRVEK_TEST_")
if(NOT test_build)
  message(FATAL_ERROR "no MIRVEK_TEST_ name found in ${TEST_BUILD}: the search finds nothing")
endif()
message(STATUS "shipped executable: no test-only setting; test executable: ${test_build}")
