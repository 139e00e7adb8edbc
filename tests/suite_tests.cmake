# One CTest test per GoogleTest suite of a test program: the suite's cases run in one process
# (`--gtest_filter=Suite.*`), which saves starting (and leak-checking) a sanitized program per
# case. The suites are listed when CTest runs, from the program as built, the way
# gtest_discover_tests(... DISCOVERY_MODE PRE_TEST) does.
#
#   teleop_suite_tests(<target> [TIMEOUT <seconds per case>])
#
# A suite's time limit is its cases' count times the per-case limit; its cost (which CTest
# starts first on a clean checkout) is its count of cases. A skipped case is reported by the
# program (`[  SKIPPED ]`) and the suite still passes; a failed case fails the suite, and the
# output on failure names the case.

set(_teleop_suite_script "${CMAKE_CURRENT_LIST_DIR}/suite_tests_list.cmake")

function(teleop_suite_tests target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${_include}" CONTENT
"set(TELEOP_SUITE_PROGRAM \"$<TARGET_FILE:${target}>\")
set(TELEOP_SUITE_OUT \"${_out}\")
set(TELEOP_SUITE_DIR \"${CMAKE_CURRENT_BINARY_DIR}\")
set(TELEOP_SUITE_TIMEOUT ${ARG_TIMEOUT})
include(\"${_teleop_suite_script}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()
