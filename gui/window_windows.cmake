# The window shell on Windows: a Win32 window with a WebView2 web view showing the built-in page. The
# web view comes from the WebView2 runtime installed on the machine, found in the registry as the
# published loader finds it, or through a WebView2Loader.dll beside the program when there is one.
include(${CMAKE_CURRENT_LIST_DIR}/embed_page.cmake)

quintarel_embed_window_files()

add_library(orvik_window STATIC
  ${CMAKE_CURRENT_LIST_DIR}/platform/windows/webview_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/windows/webview2_loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/windows/webview2_runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/windows/page_resources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/windows/web_bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/windows/ui_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/windows/start_failure.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/windows/console_stop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/windows/dpi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/windows/notification_area_icon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/call_dispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/call_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/window_calls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/page_bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/page_channel.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/built_in_page.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/bridge_template.cpp
)
target_include_directories(orvik_window PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(orvik_window
  PUBLIC quintarel_common nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE ole32 user32 gdi32 shell32 shlwapi uuid advapi32)
