# The window shell: a GTK 3 window with a WebKitGTK web view showing the built-in page.
include(${CMAKE_CURRENT_LIST_DIR}/embed_page.cmake)

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

quintarel_embed_window_files()

add_library(orvik_window STATIC
  platform/linux/webkit_window.cpp
  platform/linux/app_scheme.cpp
  platform/linux/bridge_script.cpp
  shell/call_dispatcher.cpp
  shell/call_message.cpp
  shell/window_calls.cpp
  platform/linux/dbus_notifier.cpp
  platform/linux/status_notifier_tray.cpp
  shell/page_bridge.cpp
  shell/page_channel.cpp
  platform/linux/main_thread.cpp
  platform/linux/website_data.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/built_in_page.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/bridge_template.cpp
)
target_include_directories(orvik_window PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(orvik_window
  PUBLIC quintarel_common nlohmann_json::nlohmann_json PkgConfig::GTK3 PkgConfig::WEBKITGTK Threads::Threads)
# WebKit and JavaScriptCore are built without RTTI, and the dynamic linker lets them use the program's
# own copies of inline library functions (std::shared_ptr's among them). UBSan's vptr check would then
# flag their objects, so code linked with the shell goes without that one check.
if(QUINTAREL_SANITIZE STREQUAL "address")
  target_compile_options(orvik_window PUBLIC -fno-sanitize=vptr)
endif()
