# Installation and the Debian package. `cpack -G DEB` in the release build
# directory gives quorvel-bridge_<version>_<arch>.deb: the programs in
# /usr/bin with their manual pages, the README, the Linux guides, an example
# firewall allow-list, the copyright and the changelog in
# /usr/share/doc/quorvel-bridge, and the hardened systemd unit in
# /lib/systemd/system, which the maintainer scripts enable and start through
# Debian's own helpers. The version is the repository's, read from git as
# cpack starts (cmake/version.cmake). The package is lintian-clean of errors
# and warnings (scripts/check-package.sh checks it).
set(QUORVEL_PACKAGE quorvel-bridge)
set(QUORVEL_DOC_DIR share/doc/${QUORVEL_PACKAGE})

install(TARGETS quorvel-bridge RUNTIME DESTINATION bin)
if(TARGET quorvel-tap)
  install(TARGETS quorvel-tap RUNTIME DESTINATION bin)
endif()
# The README and the Linux guides sit side by side in the documentation
# directory, and the Windows ones (of no use on Debian) are not installed:
# the copies installed have their links rewritten to match, a link to a
# Windows guide made plain text.
set(QUORVEL_DOC_BUILD ${PROJECT_BINARY_DIR}/packaging/doc)
file(GLOB QUORVEL_GUIDES RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/docs/*.md)
list(REMOVE_ITEM QUORVEL_GUIDES docs/windows.md)
foreach(source README.md ${QUORVEL_GUIDES})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${source})
  file(READ ${PROJECT_SOURCE_DIR}/${source} text)
  string(REGEX REPLACE "\\[([^]]*)\\]\\((\\.\\./)?(packaging/windows/|docs/windows\\.md|windows\\.md)[^)]*\\)"
                       "\\1 (not in this package)" text "${text}")
  string(REGEX REPLACE "\\[docs/([^]]*)\\]\\(docs/" "[\\1](" text "${text}")
  string(REGEX REPLACE "\\]\\(docs/" "](" text "${text}")
  get_filename_component(name ${source} NAME)
  file(WRITE ${QUORVEL_DOC_BUILD}/${name} "${text}")
  install(FILES ${QUORVEL_DOC_BUILD}/${name} DESTINATION ${QUORVEL_DOC_DIR})
endforeach()
# The benchmarks' pictures, which the benchmarks guide shows.
file(GLOB QUORVEL_FIGURES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/figures/*.svg)
install(FILES ${QUORVEL_FIGURES} DESTINATION ${QUORVEL_DOC_DIR}/figures)
install(FILES packaging/copyright DESTINATION ${QUORVEL_DOC_DIR})

# Debian wants the changelog and the manual pages compressed with gzip -9n
# (no name or time stamp inside, so the package builds reproducibly); every
# build writes them with its version (write_version.cmake).
set(QUORVEL_MAN_PAGES quorvel-bridge.1 quorvel-tap.1)
set(QUORVEL_GZIP_DIR ${QUORVEL_PACKAGING_OUT})
install(FILES ${QUORVEL_GZIP_DIR}/changelog.gz DESTINATION ${QUORVEL_DOC_DIR})
foreach(page ${QUORVEL_MAN_PAGES})
  install(FILES ${QUORVEL_GZIP_DIR}/${page}.gz DESTINATION share/man/man1)
endforeach()
install(FILES packaging/${QUORVEL_PACKAGE}.nft DESTINATION ${QUORVEL_DOC_DIR}/examples)
install(FILES packaging/${QUORVEL_PACKAGE}.service DESTINATION /lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QUORVEL_PACKAGE})
set(CPACK_PACKAGE_VERSION ${QUORVEL_VERSION})  # read again as cpack starts
quorvel_cpack_version("")
set(CPACK_PACKAGE_VENDOR "Quorvel")
set(CPACK_PACKAGE_CONTACT "Quorvel Router Bridge maintainers <bridge@quorvel.invalid>")
# Debian's limits: a synopsis under 80 characters, description lines under 80.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ZeroMQ PUB/SUB relay for trade copiers")
set(CPACK_PACKAGE_DESCRIPTION
    "Quorvel Router Bridge receives every message that the masters' ZeroMQ\n\
publishers send to port 5567 and passes it on, unchanged, to the subscribers\n\
of the slaves on port 5568 and of the dashboard on port 5569.\n\
It speaks ZMTP 3.0 with the NULL mechanism, which authenticates no one and\n\
encrypts nothing: run it behind a firewall or inside a VPN.\n\
The package includes quorvel-tap, which watches or feeds any such port,\n\
and runs the bridge as the hardened service quorvel-bridge.service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# CPack's strip leaves the compilers' .comment and .note sections, which no
# one needs at run time; strip them as Debian's own packaging does.
foreach(program quorvel-bridge quorvel-tap)
  if(TARGET ${program})
    install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
      --remove-section=.note --strip-unneeded
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${program}\" COMMAND_ERROR_IS_FATAL ANY)")
  endif()
endforeach()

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
