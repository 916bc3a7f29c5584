# The Windows zip (cpack -G ZIP in the Windows build directory): the programs, the sample extension and
# README-windows.txt, flat in one folder, since the register tool finds the host beside itself.

set(FENU_WINDOWS_PROGRAMS fenu-bridge fenu-bridge-provision fenu-bridge-register fenu-bridge-doctor fenu-bridge-bundle)
foreach(program IN LISTS FENU_WINDOWS_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION .)
  endif()
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/extension/ DESTINATION extension)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README-windows.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME fenu-bridge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
