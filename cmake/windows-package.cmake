# The Windows release: `cpack` in the windows build makes
# quorvel-bridge-<version>-win64.zip holding the program, its README for
# Windows and the scripts that install and remove the service, side by side
# at the top of the archive, where the README's links find them.
install(TARGETS quorvel-bridge RUNTIME DESTINATION .)
install(FILES
  ${PROJECT_SOURCE_DIR}/packaging/windows/README.md
  ${PROJECT_SOURCE_DIR}/packaging/windows/install-service.ps1
  ${PROJECT_SOURCE_DIR}/packaging/windows/uninstall-service.ps1
  DESTINATION .)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quorvel-bridge)
set(CPACK_PACKAGE_FILE_NAME quorvel-bridge-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES TRUE)  # the program ships without its symbol table
include(CPack)
