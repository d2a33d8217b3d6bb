# Fails when the shipped executable holds the name of a test-only environment setting or a TEST_
# symbol other than the seams named below, or when the tests' executable (which has both) shows
# none: then the search itself would be broken.
#
# The seams that stay in the shipped program, each a test's one way in where nothing else can
# reach: the log writer's line sink and the reading state's commit watch. The shell's hooks are no
# seam: the tests' executable hands them to run() as an argument, and the Shell keeps them.
set(allowed_seams TEST_set_line_sink TEST_watch_commits)
# A seam every build of the program links (the application log): the search must find it.
set(known_seam TEST_set_line_sink)

file(STRINGS "${SHIPPED}" shipped REGEX "MIRVEK_TEST_")
if(shipped)
  message(FATAL_ERROR "the shipped executable reads test-only settings: ${shipped}")
endif()
file(STRINGS "${TEST_BUILD}" test_build REGEX "MIRVEK_TEST_")
if(NOT test_build)
  message(FATAL_ERROR "no MIRVEK_TEST_ name found in ${TEST_BUILD}: the search finds nothing")
endif()

# The TEST_ names among the symbols an executable defines.
function(test_symbols exe out)
  execute_process(COMMAND ${NM} -C --defined-only "${exe}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} could not read ${exe}")
  endif()
  string(REGEX MATCHALL "(^|[^A-Za-z0-9_])TEST_[A-Za-z0-9_]*" names "${symbols}")
  set(found)
  foreach(n ${names})
    string(REGEX REPLACE "^[^T]" "" n "${n}")
    list(APPEND found ${n})
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

test_symbols("${SHIPPED}" shipped_symbols)
set(unexpected ${shipped_symbols})
list(REMOVE_ITEM unexpected ${allowed_seams})
if(unexpected)
  message(FATAL_ERROR "the shipped executable holds test code: ${unexpected}")
endif()
test_symbols("${TEST_BUILD}" test_build_symbols)
# Without the known seam in either executable, the search itself is broken.
function(require_known_seam exe symbols)
  list(FIND symbols ${known_seam} at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${known_seam} not found in ${exe}: the search finds nothing")
  endif()
endfunction()
require_known_seam("${SHIPPED}" "${shipped_symbols}")
require_known_seam("${TEST_BUILD}" "${test_build_symbols}")
message(STATUS "shipped executable: no test-only setting, test seams ${shipped_symbols}; test executable: "
  "${test_build}")
