# The daemon's core on Windows: the control API and the program, with the backends on the system's own
# facilities.
add_library(quintarel_daemon_core STATIC
  ${core_sources}
  platform/windows/new_file.cpp
  platform/windows/process.cpp
  platform/windows/netsh_network_config.cpp
  platform/windows/access_rules.cpp
  platform/windows/token_file.cpp
  platform/windows/scm_service_manager.cpp
  platform/windows/wintun_library.cpp
  platform/windows/wintun_tunnel.cpp
  platform/windows/windows_packet_io.cpp
  platform/windows/wintun_platform.cpp
  platform/windows/platform.cpp
)
target_include_directories(quintarel_daemon_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quintarel_daemon_core PUBLIC quintarel_common quintarel_http_server quintarel_wireguard
                      nlohmann_json::nlohmann_json fmt::fmt PkgConfig::SODIUM Threads::Threads advapi32)
