# Suites of App, its session operations and the headless shell, against fakes on loopback.
set(ORVIK_APP_TESTS ${CMAKE_CURRENT_LIST_DIR}/app)

# gtest_discover_tests flattens a list given in PROPERTIES (LABELS "unit;tsan" keeps only "unit"), so
# the labels of the discovered tests are set by a file that ctest reads after it has added them.
function(orvik_app_test_labels test_list)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${test_list}_labels.cmake)
  file(WRITE ${file} "if(${test_list})\n  set_tests_properties(\${${test_list}} PROPERTIES LABELS \"${ARGN}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

add_library(orvik_app_test_support STATIC
  ${ORVIK_APP_TESTS}/fake_http_server.cpp
  ${ORVIK_APP_TESTS}/app_harness.cpp
)
target_include_directories(orvik_app_test_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(orvik_app_test_support PUBLIC orvik_app httplib_header)
# Debian builds cpp-httplib as a shared library; its header declares what the library defines.
find_library(ORVIK_APP_HTTPLIB_LIBRARY cpp-httplib)
if(ORVIK_APP_HTTPLIB_LIBRARY)
  target_link_libraries(orvik_app_test_support PUBLIC ${ORVIK_APP_HTTPLIB_LIBRARY})
endif()

add_executable(orvik_app_tests
  ${ORVIK_APP_TESTS}/startup_test.cpp
  ${ORVIK_APP_TESTS}/server_selection_test.cpp
  ${ORVIK_APP_TESTS}/headless_shell_test.cpp
)
target_link_libraries(orvik_app_tests PRIVATE orvik_app_test_support GTest::gtest_main)
gtest_discover_tests(orvik_app_tests TEST_LIST orvik_app_tests_list)
orvik_app_test_labels(orvik_app_tests_list unit tsan)

# Creating, joining, leaving and polling against a fake coordination service and a fake daemon,
# concurrent calls included; the hello datagrams against a loopback relay.
add_executable(orvik_session_tests
  ${ORVIK_APP_TESTS}/hole_punch_test.cpp
  ${ORVIK_APP_TESTS}/room_creation_test.cpp
  ${ORVIK_APP_TESTS}/room_leave_test.cpp
  ${ORVIK_APP_TESTS}/room_polling_test.cpp
  ${ORVIK_APP_TESTS}/shared_room_test.cpp
)
target_link_libraries(orvik_session_tests PRIVATE orvik_app_test_support GTest::gtest_main)
gtest_discover_tests(orvik_session_tests TEST_LIST orvik_session_tests_list)
orvik_app_test_labels(orvik_session_tests_list unit tsan)
