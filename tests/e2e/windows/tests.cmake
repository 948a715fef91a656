# A Windows member in a room with a Linux member: the Windows programs under wine, the Linux daemon,
# session client and coordinator from a Linux build of this tree, all in network namespaces. Needs root.
set(QUINTAREL_LINUX_BIN_DIR "" CACHE PATH
    "Folder with the Linux quintarel-daemon, quintarel-coordinator and orvik-gui, for the room test under wine")

if(QUINTAREL_LINUX_BIN_DIR)
  add_test(NAME e2e.windows_member
           COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/test_windows_member.py
                   ${QUINTAREL_LINUX_BIN_DIR} $<TARGET_FILE:quintarel-daemon> $<TARGET_FILE:orvik-gui>
                   $<TARGET_FILE:fake_wintun> ${CMAKE_BINARY_DIR}/e2e)
  set_tests_properties(e2e.windows_member PROPERTIES LABELS "e2e;root" TIMEOUT 240
                       ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
else()
  message(STATUS "No QUINTAREL_LINUX_BIN_DIR: the room test with a Windows member is left out")
endif()
