# Suites of the session client's leaf libraries (orvik_core).
set(ORVIK_CORE_TESTS ${CMAKE_CURRENT_LIST_DIR})

# The protocol's codecs, the server list, the relay endpoint, the settings and the sentences of the
# daemon's causes; on Windows as well.
add_executable(orvik_protocol_tests
  ${ORVIK_CORE_TESTS}/protocol/url_encoding_test.cpp
  ${ORVIK_CORE_TESTS}/protocol/jugador_test.cpp
  ${ORVIK_CORE_TESTS}/protocol/direct_candidates_test.cpp
  ${ORVIK_CORE_TESTS}/protocol/room_state_test.cpp
  ${ORVIK_CORE_TESTS}/protocol/replies_test.cpp
  ${ORVIK_CORE_TESTS}/protocol/robustness_test.cpp
  ${ORVIK_CORE_TESTS}/protocol/json_depth_test.cpp
  ${ORVIK_CORE_TESTS}/servers/server_list_test.cpp
  ${ORVIK_CORE_TESTS}/servers/relay_endpoint_test.cpp
  ${ORVIK_CORE_TESTS}/config/settings_test.cpp
  ${ORVIK_CORE_TESTS}/daemon/peer_activity_test.cpp
  ${ORVIK_CORE_TESTS}/daemon/route_report_test.cpp
  ${ORVIK_CORE_TESTS}/daemon/tunnel_key_test.cpp
  ${ORVIK_CORE_TESTS}/daemon/up_cause_sentence_test.cpp
)
target_link_libraries(orvik_protocol_tests PRIVATE orvik_core GTest::gtest_main)
quintarel_discover_tests(orvik_protocol_tests LABELS unit)

# The system's HTTP client and the daemon client against the project's own loopback server, on Linux
# and Windows alike.
add_executable(orvik_http_tests
  ${ORVIK_CORE_TESTS}/net/system_transport_test.cpp
  ${ORVIK_CORE_TESTS}/daemon/daemon_client_test.cpp
)
target_link_libraries(orvik_http_tests PRIVATE orvik_core quintarel_http_server GTest::gtest_main)
quintarel_discover_tests(orvik_http_tests LABELS unit tsan)

if(WIN32)
  # orvik-gui.exe under wine, driven over its JSON lines from Linux against fakes on loopback.
  add_test(NAME orvik_gui_exe_tests
           COMMAND python3 ${ORVIK_CORE_TESTS}/platform/windows/orvik_gui_exe_test.py $<TARGET_FILE:orvik-gui>)
  set_tests_properties(orvik_gui_exe_tests PROPERTIES LABELS integration RUN_SERIAL TRUE)
  return()
endif()

# Real loopback HTTP: the libcurl transport and the shared client against small cpp-httplib servers,
# TLS included.
add_executable(orvik_net_tests
  ${ORVIK_CORE_TESTS}/net/http_client_test.cpp
  ${ORVIK_CORE_TESTS}/net/tls_test.cpp
)
find_package(OpenSSL REQUIRED)
target_link_libraries(orvik_net_tests PRIVATE orvik_core PkgConfig::CPPHTTPLIB OpenSSL::Crypto GTest::gtest_main)
quintarel_discover_tests(orvik_net_tests LABELS unit tsan)
