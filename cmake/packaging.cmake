# Installation and the Debian package. `cpack -G DEB` in the release build
# directory gives quorvel-bridge_<version>_<arch>.deb: the programs in
# /usr/bin, the README, the guides and an example firewall allow-list in
# /usr/share/doc/quorvel-bridge, and the hardened systemd unit in
# /lib/systemd/system, which the maintainer scripts enable and start through
# Debian's own helpers. The version is the project's.
set(QUORVEL_PACKAGE quorvel-bridge)
set(QUORVEL_DOC_DIR share/doc/${QUORVEL_PACKAGE})

install(TARGETS quorvel-bridge RUNTIME DESTINATION bin)
if(TARGET quorvel-tap)
  install(TARGETS quorvel-tap RUNTIME DESTINATION bin)
endif()
install(FILES README.md DESTINATION ${QUORVEL_DOC_DIR})
install(DIRECTORY docs/ DESTINATION ${QUORVEL_DOC_DIR} FILES_MATCHING PATTERN "*.md")
install(FILES packaging/${QUORVEL_PACKAGE}.nft DESTINATION ${QUORVEL_DOC_DIR}/examples)
install(FILES packaging/${QUORVEL_PACKAGE}.service DESTINATION /lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QUORVEL_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quorvel")
set(CPACK_PACKAGE_CONTACT "Quorvel Router Bridge maintainers <bridge@quorvel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "ZeroMQ PUB/SUB relay for trade copiers (masters 5567, slaves 5568, dashboard 5569)")
set(CPACK_PACKAGE_DESCRIPTION
    "Quorvel Router Bridge receives every message that the masters' ZeroMQ publishers send\n\
to port 5567 and passes it on, unchanged, to the subscribers on ports 5568 and 5569.\n\
It speaks ZMTP 3.0 with the NULL mechanism, which authenticates no one and\n\
encrypts nothing: run it behind a firewall or inside a VPN.\n\
The package includes quorvel-tap, which watches or feeds any such port,\n\
and runs the bridge as the hardened service quorvel-bridge.service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime dependencies (ICU, the C++ runtime) come from the programs' shared
# libraries, through dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
