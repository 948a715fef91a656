# The coordination protocol's codecs and the server list: no system facility, on every platform.
add_library(orvik_protocol STATIC
  ${CMAKE_CURRENT_LIST_DIR}/servers/server_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol/jugador.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol/url_encoding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol/coordinator_urls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol/json_depth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol/room_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol/direct_candidates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol/replies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol/hello.cpp
)
target_include_directories(orvik_protocol PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(orvik_protocol PUBLIC quintarel_common nlohmann_json::nlohmann_json)
