# The session client (App and its operations), the headless shell, and the orvik-gui program.
add_library(orvik_app STATIC
  ${CMAKE_CURRENT_LIST_DIR}/app/app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/startup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/public_ip_lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/local_ip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/local_addresses.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/server_selection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/room_creation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/room_leave.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/room_polling.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/member_presence.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/daemon_peers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/tunnel_watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/session_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/session_resume.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/hole_punch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/platform/udp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/udp_destination.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/headless_shell.cpp
)
if(WIN32)
  target_sources(orvik_app PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/app/platform/windows/udp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/app/platform/windows/private_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/platform/windows/stoppable_input.cpp
  )
  target_link_libraries(orvik_app PUBLIC shell32 ole32)
else()
  target_sources(orvik_app PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/app/platform/linux/udp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/app/platform/linux/private_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/platform/linux/stoppable_input.cpp
  )
endif()
target_include_directories(orvik_app PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(orvik_app PUBLIC orvik_core quintarel_common nlohmann_json::nlohmann_json Threads::Threads)

add_executable(orvik-gui ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(orvik-gui PRIVATE orvik_app orvik_core)
# On Windows a window program (the GUI subsystem), so that no console opens beside the window; see
# gui/platform/program_start.h for --headless.
if(WIN32)
  set_target_properties(orvik-gui PROPERTIES WIN32_EXECUTABLE ON)
  target_sources(orvik-gui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/platform/windows/program_start.cpp)
else()
  target_sources(orvik-gui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/platform/linux/program_start.cpp)
endif()
# Without the window shell (no GTK/WebKitGTK in this build) the program runs headless only.
if(TARGET orvik_window)
  target_link_libraries(orvik-gui PRIVATE orvik_window)
  target_compile_definitions(orvik-gui PRIVATE QUINTAREL_WITH_WINDOW=1)
endif()
