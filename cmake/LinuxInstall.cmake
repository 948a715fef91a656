# What `cmake --install` lays out on Linux, and so what the Debian packages ship (packaging/debian/).
# The daemon writes its token file beside itself and the window reads it beside itself, so both
# programs share one folder of their own, whose group is the one allowed to read the token.
include(GNUInstallDirs)

set(QUINTAREL_INSTALL_PROGRAM_DIR "lib/quintarel" CACHE STRING
    "Folder under the prefix for quintarel-daemon and orvik-gui (the token file is written there)")

install(TARGETS quintarel-daemon RUNTIME DESTINATION ${QUINTAREL_INSTALL_PROGRAM_DIR} COMPONENT daemon)
if(TARGET orvik-gui)
  install(TARGETS orvik-gui RUNTIME DESTINATION ${QUINTAREL_INSTALL_PROGRAM_DIR} COMPONENT desktop)
endif()
install(TARGETS quintarel-coordinator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT coordinator)
# Lets the relay's sockets have the buffers it asks for (applied at boot, and by the package at once).
install(FILES coordinator/platform/linux/90-quintarel-coordinator.conf DESTINATION lib/sysctl.d COMPONENT coordinator)
