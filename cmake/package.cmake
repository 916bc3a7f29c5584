# Installation and the Debian package (cpack -G DEB in a build directory).
# Programs join as their targets appear; each must have its man page in docs/man.

# Debian keeps a package's documents under its package name, not the project's.
set(CMAKE_INSTALL_DOCDIR share/doc/fenu-bridge)
include(GNUInstallDirs)

set(FENU_PROGRAMS
  fenu-bridge fenu-bridge-provision fenu-bridge-register fenu-bridge-doctor
  fenu-bridge-bundle fenu-bridge-issue fenu-bridge-issue-server fenu-bridge-client)

set(man_dir ${CMAKE_BINARY_DIR}/man)
set(man_pages)
foreach(program IN LISTS FENU_PROGRAMS)
  if(NOT TARGET ${program})
    continue()
  endif()
  set(page ${PROJECT_SOURCE_DIR}/docs/man/${program}.1)
  if(NOT EXISTS ${page})
    message(FATAL_ERROR "${program} has no man page: add docs/man/${program}.1")
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # -n keeps the date out of the gzip header, so the same tree always gives the same package.
  add_custom_command(OUTPUT ${man_dir}/${program}.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
    COMMAND gzip -9 -n -c ${page} > ${man_dir}/${program}.1.gz
    DEPENDS ${page} VERBATIM)
  list(APPEND man_pages ${man_dir}/${program}.1.gz)
endforeach()
add_custom_target(fenu_man ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/extension/ DESTINATION ${CMAKE_INSTALL_DATADIR}/fenu-bridge/extension)
# The demo page, for fenu-bridge-issue-server --www.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/demo/page/ DESTINATION ${CMAKE_INSTALL_DATADIR}/fenu-bridge/demo)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(EXISTS ${PROJECT_SOURCE_DIR}/docs/README.md)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
    FILES_MATCHING PATTERN "*.md" PATTERN "internals" EXCLUDE PATTERN "man" EXCLUDE)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fenu-bridge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "fenu-bridge maintainers <maintainers@fenu.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "native-messaging host for signed smart-card commands")
set(CPACK_PACKAGE_DESCRIPTION
  "fenu-bridge lets a browser extension use the smart cards in the workstation's PC/SC readers, but sends APDUs to a card only as commands that an issuing service has signed and encrypted for that card and that connection. The package holds the host, the tools that register it with browsers, check an installation and provision its keys, the issuing and bundle tools, and a sample extension. It registers nothing by itself: run fenu-bridge-register with your extension's id.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://fenu.example/bridge")
# The library dependencies come from the programs themselves; pcscd is what they talk to.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pcscd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
include(CPack)
