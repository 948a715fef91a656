# Leaf libraries of the session client, free of any window or App code: the system's HTTP client
# (libcurl on Linux, WinHTTP on Windows), settings, relay endpoint, name resolution, daemon client.
add_library(orvik_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/net/http_transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/versioned_transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/http_clients.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config/settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/servers/address_choice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/servers/relay_endpoint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/servers/system_resolver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/daemon/daemon_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/daemon/peer_activity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/daemon/route_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/daemon/tunnel_key.cpp
  ${CMAKE_CURRENT_LIST_DIR}/daemon/up_cause_sentence.cpp
)
target_include_directories(orvik_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(orvik_core PUBLIC orvik_protocol quintarel_common nlohmann_json::nlohmann_json)
if(WIN32)
  target_sources(orvik_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/net/platform/windows/winhttp_transport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net/platform/windows/system_transport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net/platform/windows/url_parts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net/platform/windows/bracketed_host.cpp
    ${CMAKE_CURRENT_LIST_DIR}/servers/platform/windows/address_lookup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/platform/windows/winsock_ready.cpp
  )
  target_link_libraries(orvik_core PUBLIC winhttp ws2_32)
else()
  find_package(CURL REQUIRED)
  target_sources(orvik_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/net/curl_transport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net/platform/linux/system_transport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net/platform/linux/url_parts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/servers/platform/linux/address_lookup.cpp
  )
  target_link_libraries(orvik_core PUBLIC CURL::libcurl)
endif()
