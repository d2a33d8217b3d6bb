# A test suite that needs an outside tool is registered only when the tool is there. When it is
# not, the suite must not vanish without a word: configuring warns, and on a CI machine (CI=true)
# it is an error, so that a run without the suite cannot pass as a full one.
function(mirvek_suite_missing suite reason)
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "the test suite ${suite} cannot run: ${reason}. CI=true: every suite must run.")
  else()
    message(WARNING "the test suite ${suite} is left out: ${reason}.")
  endif()
endfunction()
