# Registers the GoogleTest cases of `target` with ctest, each carrying every label given:
#   quintarel_discover_tests(my_tests LABELS unit tsan [TEST_FILTER "Suite.*"] [TEST_LIST name]
#                            [PROPERTIES TIMEOUT 300 ...])
# gtest_discover_tests would split a list given in PROPERTIES, so the labels are set by a script that
# ctest runs once the discovered tests are known. Give each call on one target its own TEST_LIST.
function(quintarel_discover_tests target)
  cmake_parse_arguments(ARG "" "TEST_FILTER;TEST_LIST" "LABELS;PROPERTIES" ${ARGN})
  if(NOT ARG_TEST_LIST)
    set(ARG_TEST_LIST ${target}_TESTS)
  endif()
  set(filter)
  if(ARG_TEST_FILTER)
    set(filter TEST_FILTER ${ARG_TEST_FILTER})
  endif()
  gtest_discover_tests(${target} ${filter} TEST_LIST ${ARG_TEST_LIST} DISCOVERY_TIMEOUT 60
                       PROPERTIES ${ARG_PROPERTIES})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TEST_LIST}_labels.cmake)
  file(WRITE ${script}
    "if(${ARG_TEST_LIST})\n"
    "  set_tests_properties(\${${ARG_TEST_LIST}} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
