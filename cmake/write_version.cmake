# Run at every build (cmake -P, from the target quorvel_version): writes what
# the programs and the package say their version is, from git as it is now,
# so that a tag or a commit shows without configuring again. A file is
# written only when its text changes, so an unchanged version rebuilds
# nothing.
#   -DSOURCE_DIR=...  the repository     -DPROJECT_VERSION=...  CMakeLists.txt's
#   -DOUTPUT_DIR=...  where to write:
#     quorvel_version.h   QUORVEL_VERSION ("1.2.0+3.gabc1234") and its numbers,
#                         for the programs, their tests and Windows' resources
#     version.cmake       the same for cpack (packaging.cmake reads it)
#   -DPACKAGING_DIR=...   optional: also the Debian changelog and the manual
#     -DPACKAGING_OUT=... pages with the version, gzip -9n as Debian wants them
include(${CMAKE_CURRENT_LIST_DIR}/describe_version.cmake)
quorvel_describe_version(${SOURCE_DIR} ${PROJECT_VERSION})

# Writes `text` to `path` unless it holds it already; true in `changed` if it did.
function(write_if_changed path text changed)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(old STREQUAL text)
    set(${changed} FALSE PARENT_SCOPE)
  else()
    file(WRITE ${path} "${text}")
    set(${changed} TRUE PARENT_SCOPE)
  endif()
endfunction()

write_if_changed(${OUTPUT_DIR}/quorvel_version.h
"// Written by cmake/write_version.cmake at every build, from git.
#pragma once
#define QUORVEL_VERSION \"${QUORVEL_VERSION}\"
#define QUORVEL_VERSION_MAJOR ${QUORVEL_VERSION_MAJOR}
#define QUORVEL_VERSION_MINOR ${QUORVEL_VERSION_MINOR}
#define QUORVEL_VERSION_PATCH ${QUORVEL_VERSION_PATCH}
#define QUORVEL_VERSION_BUILD ${QUORVEL_VERSION_BUILD}
" header_changed)
write_if_changed(${OUTPUT_DIR}/version.cmake
"# Written by cmake/write_version.cmake at every build, from git.
set(QUORVEL_VERSION ${QUORVEL_VERSION})
" cmake_changed)

if(PACKAGING_DIR)
  foreach(pair "changelog.in;changelog" "man/quorvel-bridge.1;quorvel-bridge.1"
               "man/quorvel-tap.1;quorvel-tap.1")
    list(GET pair 0 source)
    list(GET pair 1 name)
    file(READ ${PACKAGING_DIR}/${source} text)
    string(CONFIGURE "${text}" text @ONLY)
    write_if_changed(${PACKAGING_OUT}/${name} "${text}" changed)
    if(changed OR NOT EXISTS ${PACKAGING_OUT}/${name}.gz)
      execute_process(COMMAND gzip -9nkf ${PACKAGING_OUT}/${name} COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endforeach()
endif()
