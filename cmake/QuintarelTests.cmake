# Registers the GoogleTest cases of `target` with ctest, each carrying every label given:
#   quintarel_discover_tests(my_tests LABELS unit tsan)
# gtest_discover_tests would split a list given in PROPERTIES, so the labels are set by a script that
# ctest runs once the discovered tests are known.
function(quintarel_discover_tests target)
  cmake_parse_arguments(ARG "" "" "LABELS;PROPERTIES" ${ARGN})
  gtest_discover_tests(${target} TEST_LIST ${target}_TESTS DISCOVERY_TIMEOUT 60 PROPERTIES ${ARG_PROPERTIES})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${script}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
