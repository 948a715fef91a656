# The Windows package: one folder with both programs, their settings and the install notes, zipped by
# `cmake --build <dir> --target package`, and the same files in the installer (cmake/WindowsInstaller.cmake).
# The programs link their runtimes statically, and the window finds the installed web view runtime
# itself, so nothing else is needed; wintun.dll is not ours to ship (the install notes say where it
# comes from), unless the build was given it. A build may still ship the web view's loader DLL, which
# the window then uses first.
set(QUINTAREL_WEBVIEW_LOADER "" CACHE FILEPATH
    "Optional: a web view loader DLL to ship beside orvik-gui.exe (empty: none, the window finds the runtime)")
# A release is built for one coordination service: its orvik-gui.conf, with the five settings, is shipped
# as it is, after the build has checked it.
set(QUINTAREL_SETTINGS_FILE "" CACHE FILEPATH
    "orvik-gui.conf with the settings of the package's coordination service (empty: the blank one)")

set(packaged_settings ${CMAKE_BINARY_DIR}/package/orvik-gui.conf)
if(QUINTAREL_SETTINGS_FILE)
  # Read as orvik-gui reads it, run under the emulator; what it writes never holds a value, since the
  # API key must stay out of the build's log.
  add_executable(orvik-settings-check ${PROJECT_SOURCE_DIR}/packaging/windows/settings_check.cpp)
  target_link_libraries(orvik-settings-check PRIVATE orvik_core)
  add_custom_command(OUTPUT ${packaged_settings}
    COMMAND orvik-settings-check ${QUINTAREL_SETTINGS_FILE}
    COMMAND ${CMAKE_COMMAND} -E copy ${QUINTAREL_SETTINGS_FILE} ${packaged_settings}
    DEPENDS ${QUINTAREL_SETTINGS_FILE} orvik-settings-check
    COMMENT "Checking the package's settings"
    VERBATIM)
else()
  message(STATUS "No QUINTAREL_SETTINGS_FILE: the package's orvik-gui.conf is the blank one")
  add_custom_command(OUTPUT ${packaged_settings}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/windows/orvik-gui.conf ${packaged_settings}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/orvik-gui.conf
    VERBATIM)
endif()
add_custom_target(packaged_settings ALL DEPENDS ${packaged_settings})

foreach(program quintarel-daemon orvik-gui)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION .)
  endif()
endforeach()
install(FILES ${packaged_settings} ${PROJECT_SOURCE_DIR}/packaging/windows/LEEME.txt DESTINATION .)
if(QUINTAREL_WINTUN_IMAGE)
  install(FILES ${QUINTAREL_WINTUN_IMAGE} DESTINATION . RENAME wintun.dll)
endif()
if(QUINTAREL_WEBVIEW_LOADER)
  install(FILES ${QUINTAREL_WEBVIEW_LOADER} DESTINATION . RENAME WebView2Loader.dll)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Quintarel)
set(CPACK_PACKAGE_VENDOR Quintarel)
set(CPACK_PACKAGE_FILE_NAME "Quintarel-${PROJECT_VERSION}-windows-x86_64")
# The zip holds one folder, so that unpacking it anywhere gives the install folder.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

include(${CMAKE_CURRENT_LIST_DIR}/WindowsInstaller.cmake)
