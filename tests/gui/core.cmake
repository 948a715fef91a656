# Suites of the session client's leaf libraries (orvik_core).
set(ORVIK_CORE_TESTS ${CMAKE_CURRENT_LIST_DIR})

# gtest_discover_tests hands PROPERTIES on as a flat list, so "LABELS unit;tsan" would keep only
# "unit". A script that ctest reads after the discovered tests sets the whole label list instead.
function(orvik_core_label_tests target labels)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${script}
    "if(DEFINED ${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

add_executable(orvik_protocol_tests
  ${ORVIK_CORE_TESTS}/protocol/url_encoding_test.cpp
  ${ORVIK_CORE_TESTS}/protocol/jugador_test.cpp
  ${ORVIK_CORE_TESTS}/protocol/room_state_test.cpp
  ${ORVIK_CORE_TESTS}/protocol/replies_test.cpp
  ${ORVIK_CORE_TESTS}/protocol/robustness_test.cpp
  ${ORVIK_CORE_TESTS}/servers/server_list_test.cpp
  ${ORVIK_CORE_TESTS}/servers/relay_endpoint_test.cpp
  ${ORVIK_CORE_TESTS}/config/settings_test.cpp
)
target_link_libraries(orvik_protocol_tests PRIVATE orvik_core GTest::gtest_main)
gtest_discover_tests(orvik_protocol_tests)
orvik_core_label_tests(orvik_protocol_tests "unit")

# Real loopback HTTP: the shared client and the daemon client against small cpp-httplib servers.
# Debian builds cpp-httplib as a library; its pkg-config file carries the defines it was built with.
if(NOT TARGET PkgConfig::CPPHTTPLIB)
  pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
add_executable(orvik_net_tests
  ${ORVIK_CORE_TESTS}/net/http_client_test.cpp
  ${ORVIK_CORE_TESTS}/net/tls_test.cpp
  ${ORVIK_CORE_TESTS}/daemon/daemon_client_test.cpp
)
find_package(OpenSSL REQUIRED)
target_link_libraries(orvik_net_tests PRIVATE orvik_core PkgConfig::CPPHTTPLIB OpenSSL::Crypto GTest::gtest_main)
gtest_discover_tests(orvik_net_tests)
orvik_core_label_tests(orvik_net_tests "unit;tsan")
