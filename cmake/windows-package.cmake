# The Windows release: `cpack` in the windows build makes
# quorvel-bridge-<version>-win64.zip holding the bridge and the tap, the
# README for Windows (which sends the service to the Windows Installer
# package, cmake/windows-msi.cmake), the licence and the third-party
# notices, side by side at the top of the archive, where the README's links
# find them. The text files get Windows'
# line ends (CRLF), which every editor down to Notepad on Server 2016 shows
# as lines; the repository keeps them with line feeds.
install(TARGETS quorvel-bridge quorvel-tap RUNTIME DESTINATION .)

set(windows_text_dir ${PROJECT_BINARY_DIR}/windows-text)
foreach(name README.md LICENSE.txt THIRD-PARTY-NOTICES.txt)
  set(source ${PROJECT_SOURCE_DIR}/packaging/windows/${name})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${windows_text_dir}/${name} "${text}")
  install(FILES ${windows_text_dir}/${name} DESTINATION .)
endforeach()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quorvel-bridge)
set(CPACK_PACKAGE_FILE_NAME quorvel-bridge-${QUORVEL_VERSION}-win64)
quorvel_cpack_version(quorvel-bridge-@VERSION@-win64)  # the version read as cpack starts
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES TRUE)  # the programs ship without their symbol tables
include(CPack)
