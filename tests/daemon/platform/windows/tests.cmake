# The daemon's suites that run on Windows, and under wine on the build machine. Paths are relative to
# tests/daemon, which includes this file.
add_executable(daemon_unit_tests
  field_rules_test.cpp
  request_bodies_test.cpp
  netsh_commands_test.cpp
  service_control_test.cpp
  engine_device_test.cpp
  tunnel_queue_test.cpp
)
target_link_libraries(daemon_unit_tests PRIVATE quintarel_daemon_core GTest::gtest_main)
quintarel_discover_tests(daemon_unit_tests LABELS unit)

# The backends against the system: netsh through a recorder that stands in for it, the token file's
# access rules, and a probe service on the service control manager.
add_executable(netsh_recorder platform/windows/netsh_recorder_main.cpp)
target_link_libraries(netsh_recorder PRIVATE quintarel_common shell32)

set(probe_service QuintarelProbeService)
add_executable(service_probe platform/windows/service_probe_main.cpp)
target_link_libraries(service_probe PRIVATE quintarel_daemon_core)
target_compile_definitions(service_probe PRIVATE QUINTAREL_PROBE_SERVICE="${probe_service}")

# A stand-in for wintun.dll under its name, in a folder of its own so that nothing loads it by chance.
add_library(fake_wintun SHARED platform/windows/fake_wintun.cpp)
target_link_libraries(fake_wintun PRIVATE ws2_32)
set_target_properties(fake_wintun PROPERTIES OUTPUT_NAME wintun PREFIX ""
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/fake-wintun)

add_executable(daemon_windows_tests
  platform/windows/access_rules_test.cpp
  platform/windows/extract_dll_test.cpp
  platform/windows/netsh_network_config_test.cpp
  platform/windows/token_file_test.cpp
  platform/windows/wintun_tunnel_test.cpp
  platform/windows/wintun_platform_test.cpp
  platform/windows/windows_packet_io_test.cpp
  platform/windows/wintun_engine_test.cpp
)
target_link_libraries(daemon_windows_tests PRIVATE quintarel_daemon_core GTest::gtest_main shell32)
add_dependencies(daemon_windows_tests netsh_recorder fake_wintun)
quintarel_discover_tests(daemon_windows_tests LABELS unit)

# One service name for every case, so they take turns.
add_executable(daemon_service_tests platform/windows/scm_service_manager_test.cpp)
target_link_libraries(daemon_service_tests PRIVATE quintarel_daemon_core GTest::gtest_main)
target_compile_definitions(daemon_service_tests PRIVATE QUINTAREL_PROBE_SERVICE="${probe_service}")
add_dependencies(daemon_service_tests service_probe)
quintarel_discover_tests(daemon_service_tests LABELS integration PROPERTIES RUN_SERIAL TRUE)

# The daemon's executable under wine, its control API driven from Linux over 127.0.0.1:51400.
add_test(NAME daemon_exe_tests
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/daemon_exe_test.py
                 $<TARGET_FILE:quintarel-daemon> $<TARGET_FILE:fake_wintun>)
set_tests_properties(daemon_exe_tests PROPERTIES LABELS integration RUN_SERIAL TRUE)

add_subdirectory(wireguard)
