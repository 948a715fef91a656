# Run by ctest after the discovered tests of coordinator_service_tests are defined.
if(coordinator_service_tests_TESTS)
  set_tests_properties(${coordinator_service_tests_TESTS} PROPERTIES LABELS "unit;tsan")
endif()
