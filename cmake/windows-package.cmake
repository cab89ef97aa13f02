# The Windows release: `cpack` in the windows build makes
# quorvel-bridge-<version>-win64.zip holding the program, the README and the
# Windows operating guide, side by side at the top of the archive.
install(TARGETS quorvel-bridge RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/windows.md DESTINATION .)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quorvel-bridge)
set(CPACK_PACKAGE_FILE_NAME quorvel-bridge-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES TRUE)  # the program ships without its symbol table
include(CPack)
