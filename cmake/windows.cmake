# The Windows build (cross-built with MinGW-w64): ICU from the project's own
# static build, Asio's headers without the rest of the Linux include folder,
# and GoogleTest built from Debian's source. The release ZIP is made by
# cmake/windows-package.cmake.

# Resources: the program's version information and its Event Log messages.
enable_language(RC)

# ICU for MinGW, made by scripts/build-icu-mingw.sh. pkg-config looks only
# there, so the Linux ICU can never be picked up by mistake.
set(QUORVEL_ICU_MINGW /var/cache/quorvel/icu-mingw-72.1
    CACHE PATH "ICU built for MinGW by scripts/build-icu-mingw.sh")
set(ENV{PKG_CONFIG_LIBDIR} ${QUORVEL_ICU_MINGW}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_USE_CMAKE_PREFIX_PATH OFF)
list(APPEND CMAKE_FIND_ROOT_PATH ${QUORVEL_ICU_MINGW})
find_package(PkgConfig REQUIRED)
pkg_check_modules(ICU IMPORTED_TARGET icu-uc)
if(NOT ICU_FOUND OR NOT ICU_LIBDIR STREQUAL "${QUORVEL_ICU_MINGW}/lib")
  message(FATAL_ERROR "ICU for MinGW not found in ${QUORVEL_ICU_MINGW}: "
                      "run scripts/build-icu-mingw.sh first")
endif()

# Asio is header-only: its Debian headers serve this build too, through a
# folder that holds nothing else from /usr/include.
set(asio_include ${CMAKE_BINARY_DIR}/asio-include)
file(MAKE_DIRECTORY ${asio_include})
file(CREATE_LINK /usr/include/asio ${asio_include}/asio SYMBOLIC)
file(CREATE_LINK /usr/include/asio.hpp ${asio_include}/asio.hpp SYMBOLIC)
include_directories(SYSTEM ${asio_include})

# Unit tests only: the endpoint and process tests need libzmq and run on the
# Linux side (scripts/test-windows.sh drives the .exe from there).
if(QUORVEL_TESTS)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # Listing the tests needs Wine, so it happens when CTest runs, not when building.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
