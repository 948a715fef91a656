# The Windows installer, Quintarel-<version>-setup.exe in the build folder, made by NSIS's makensis
# (Debian's nsis) from the files that the package installs: `cmake --build <dir> --target installer`.
# packaging/windows/installer.nsi says what it does.
find_program(QUINTAREL_MAKENSIS makensis)
if(NOT QUINTAREL_MAKENSIS)
  message(STATUS "makensis not found: no installer target (scripts/setup installs nsis)")
  return()
endif()

set(installer_files ${CMAKE_BINARY_DIR}/installer-files)
set(installer ${CMAKE_BINARY_DIR}/Quintarel-${PROJECT_VERSION}-setup.exe)
# The package's install rules into a folder of the installer's own, stripped as in the zip; makensis's
# warnings are errors, as the compiler's are.
add_custom_target(installer
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${installer_files}
  COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${installer_files} --strip
  COMMAND ${QUINTAREL_MAKENSIS} -V2 -WX -DVERSION=${PROJECT_VERSION} -DFILES=${installer_files}
          -DOUTFILE=${installer} ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi
  BYPRODUCTS ${installer}
  COMMENT "Making ${installer}"
  VERBATIM)
add_dependencies(installer quintarel-daemon orvik-gui packaged_settings)
