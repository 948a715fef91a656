# The window shell on Windows, under wine: its pure parts as unit tests, and the real window and message
# loop against a fake WebView2Loader.dll built here, which records what the window asks of the web view
# and acts as the page. Wine needs a display to make windows, so those cases run under xvfb-run, one at
# a time.
set(window_windows_dir ${CMAKE_CURRENT_LIST_DIR})

# The pure parts: the bridge's script and messages, the page's files by address, and the order of
# messages, which the shells share with Linux.
add_executable(window_windows_unit_tests
  ${window_windows_dir}/web_bridge_test.cpp
  ${window_windows_dir}/page_resources_test.cpp
  ${window_windows_dir}/../page_channel_test.cpp
)
target_link_libraries(window_windows_unit_tests PRIVATE orvik_window GTest::gtest_main)
quintarel_discover_tests(window_windows_unit_tests LABELS unit)

# A stand-in for WebView2Loader.dll under its name, in a folder of its own so that nothing loads it by
# chance.
add_library(fake_webview2_loader SHARED ${window_windows_dir}/fake_webview2_loader.cpp)
target_include_directories(fake_webview2_loader PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(fake_webview2_loader PRIVATE quintarel_common nlohmann_json::nlohmann_json ole32 user32)
set_target_properties(fake_webview2_loader PROPERTIES OUTPUT_NAME WebView2Loader PREFIX ""
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/fake-webview2)

# A stand-in for the installed runtime's client DLL under its name, which the tests lay out where the
# runtime lives, with its registration.
add_library(fake_webview2_runtime SHARED ${window_windows_dir}/fake_webview2_runtime.cpp)
target_include_directories(fake_webview2_runtime PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(fake_webview2_runtime PROPERTIES OUTPUT_NAME EmbeddedBrowserWebView PREFIX ""
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/fake-webview2-runtime)

# Another program with a window of the shell's class: a console stop must leave it alone.
add_executable(other_quintarel_window ${window_windows_dir}/other_window_main.cpp)
target_include_directories(other_quintarel_window PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(other_quintarel_window PRIVATE Threads::Threads user32)

add_executable(window_windows_tests ${window_windows_dir}/webview_window_test.cpp)
target_link_libraries(window_windows_tests PRIVATE orvik_window GTest::gtest_main)
add_dependencies(window_windows_tests fake_webview2_loader fake_webview2_runtime other_quintarel_window)
find_program(QUINTAREL_XVFB_RUN xvfb-run REQUIRED)
set_target_properties(window_windows_tests PROPERTIES CROSSCOMPILING_EMULATOR "${QUINTAREL_XVFB_RUN};-a;wine")
quintarel_discover_tests(window_windows_tests LABELS window PROPERTIES RUN_SERIAL TRUE TIMEOUT 300)

# orvik-gui.exe itself failing at start, in a folder of its own: the message boxes it shows, read from the
# boxes and answered as a user would, with the blank settings file of packaging/windows among them.
add_executable(orvik_gui_start_tests ${window_windows_dir}/start_failure_test.cpp)
target_link_libraries(orvik_gui_start_tests PRIVATE orvik_window GTest::gtest_main)
target_compile_definitions(orvik_gui_start_tests PRIVATE
  QUINTAREL_SHIPPED_SETTINGS="${PROJECT_SOURCE_DIR}/packaging/windows/orvik-gui.conf")
add_dependencies(orvik_gui_start_tests orvik-gui fake_webview2_loader)
set_target_properties(orvik_gui_start_tests PROPERTIES CROSSCOMPILING_EMULATOR "${QUINTAREL_XVFB_RUN};-a;wine")
quintarel_discover_tests(orvik_gui_start_tests LABELS window PROPERTIES RUN_SERIAL TRUE TIMEOUT 300)
