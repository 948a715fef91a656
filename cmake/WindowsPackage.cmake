# The Windows package: one folder with both programs, a settings file to fill in and the install notes,
# zipped by `cmake --build <dir> --target package`. The programs link their runtimes statically, so
# nothing else is needed; wintun.dll and the web view's loader DLL are not ours to ship (the install
# notes say where they come from), unless the build was given them.
set(QUINTAREL_WEBVIEW_LOADER "" CACHE FILEPATH
    "The web view's loader DLL to ship beside orvik-gui.exe (empty: the user puts it there)")

foreach(program quintarel-daemon orvik-gui)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION .)
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/orvik-gui.conf
              ${PROJECT_SOURCE_DIR}/packaging/windows/LEEME.txt
        DESTINATION .)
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
