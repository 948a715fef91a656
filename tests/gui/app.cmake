# Suites of App, its session operations and the headless shell, against fakes on loopback.
set(ORVIK_APP_TESTS ${CMAKE_CURRENT_LIST_DIR}/app)

if(WIN32)
  # The Windows backends of App that need no fake service: the hello datagrams over Winsock UDP against
  # a loopback relay, and standard input that a console stop ends.
  add_executable(orvik_app_windows_tests
    ${ORVIK_APP_TESTS}/hole_punch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/platform/windows/stoppable_input_test.cpp
  )
  target_link_libraries(orvik_app_windows_tests PRIVATE orvik_app GTest::gtest_main)
  quintarel_discover_tests(orvik_app_windows_tests LABELS unit)
  return()
endif()

add_library(orvik_app_test_support STATIC
  ${PROJECT_SOURCE_DIR}/tests/support/fake_http_server.cpp
  ${ORVIK_APP_TESTS}/app_harness.cpp
)
target_include_directories(orvik_app_test_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(orvik_app_test_support PUBLIC orvik_app PkgConfig::CPPHTTPLIB)

add_executable(orvik_app_tests
  ${ORVIK_APP_TESTS}/startup_test.cpp
  ${ORVIK_APP_TESTS}/server_selection_test.cpp
  ${ORVIK_APP_TESTS}/headless_shell_test.cpp
  ${ORVIK_APP_TESTS}/reload_budget_test.cpp
)
target_link_libraries(orvik_app_tests PRIVATE orvik_app_test_support GTest::gtest_main)
quintarel_discover_tests(orvik_app_tests LABELS unit tsan)

# Creating, joining, leaving and polling against a fake coordination service and a fake daemon,
# concurrent calls included; the hello datagrams against a loopback relay.
add_executable(orvik_session_tests
  ${ORVIK_APP_TESTS}/hole_punch_test.cpp
  ${ORVIK_APP_TESTS}/room_creation_test.cpp
  ${ORVIK_APP_TESTS}/room_leave_test.cpp
  ${ORVIK_APP_TESTS}/session_resume_test.cpp
  ${ORVIK_APP_TESTS}/room_polling_test.cpp
  ${ORVIK_APP_TESTS}/direct_paths_test.cpp
  ${ORVIK_APP_TESTS}/deep_answer_test.cpp
  ${ORVIK_APP_TESTS}/shared_room_test.cpp
)
target_link_libraries(orvik_session_tests PRIVATE orvik_app_test_support GTest::gtest_main)
quintarel_discover_tests(orvik_session_tests LABELS unit tsan)
