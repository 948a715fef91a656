# Leaf libraries of the session client, free of any window or App code.
find_package(CURL REQUIRED)

add_library(orvik_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/net/http_transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/curl_transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/versioned_transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/http_clients.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config/settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/servers/relay_endpoint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/servers/platform/linux/system_resolver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/daemon/daemon_client.cpp
)
target_include_directories(orvik_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(orvik_core PUBLIC orvik_protocol quintarel_common CURL::libcurl nlohmann_json::nlohmann_json)
