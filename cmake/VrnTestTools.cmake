# A program that only some tests need. Their tests stay registered without it
# (a machine that lacks it shows failing tests, not missing ones). Where the
# tests are built (scripts/test sets VRN_BUILDING_TESTS in the environment)
# its absence is a warning; a build only to run the program (scripts/run)
# notes it among the configure's status lines, which that build does not show.
function(vrn_test_tool_missing text)
  if(NOT "$ENV{VRN_BUILDING_TESTS}" STREQUAL "")
    message(WARNING "${text}")
  else()
    message(STATUS "${text}")
  endif()
endfunction()
