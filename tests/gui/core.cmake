# Suites of the session client's leaf libraries (orvik_core).
set(ORVIK_CORE_TESTS ${CMAKE_CURRENT_LIST_DIR})

# The protocol's codecs and the server list run on Windows as well; the rest needs the Linux backends.
set(protocol_tests
  ${ORVIK_CORE_TESTS}/protocol/url_encoding_test.cpp
  ${ORVIK_CORE_TESTS}/protocol/jugador_test.cpp
  ${ORVIK_CORE_TESTS}/protocol/room_state_test.cpp
  ${ORVIK_CORE_TESTS}/protocol/replies_test.cpp
  ${ORVIK_CORE_TESTS}/protocol/robustness_test.cpp
  ${ORVIK_CORE_TESTS}/servers/server_list_test.cpp
)
if(WIN32)
  add_executable(orvik_protocol_tests ${protocol_tests})
  target_link_libraries(orvik_protocol_tests PRIVATE orvik_protocol GTest::gtest_main)
  quintarel_discover_tests(orvik_protocol_tests LABELS unit)
  return()
endif()

add_executable(orvik_protocol_tests
  ${protocol_tests}
  ${ORVIK_CORE_TESTS}/servers/relay_endpoint_test.cpp
  ${ORVIK_CORE_TESTS}/config/settings_test.cpp
)
target_link_libraries(orvik_protocol_tests PRIVATE orvik_core GTest::gtest_main)
quintarel_discover_tests(orvik_protocol_tests LABELS unit)

# Real loopback HTTP: the shared client and the daemon client against small cpp-httplib servers.
add_executable(orvik_net_tests
  ${ORVIK_CORE_TESTS}/net/http_client_test.cpp
  ${ORVIK_CORE_TESTS}/net/tls_test.cpp
  ${ORVIK_CORE_TESTS}/daemon/daemon_client_test.cpp
)
find_package(OpenSSL REQUIRED)
target_link_libraries(orvik_net_tests PRIVATE orvik_core PkgConfig::CPPHTTPLIB OpenSSL::Crypto GTest::gtest_main)
quintarel_discover_tests(orvik_net_tests LABELS unit tsan)
