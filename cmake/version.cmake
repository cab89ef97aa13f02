# The version every program and package says it is, taken from git at every
# build (describe_version.cmake says how it reads): a `git tag` or a commit
# shows in the next `cmake --build` and `cpack` without configuring again.
#   quorvel_version         the target that writes it, run by every build
#   quorvel_version_header  what a program links to #include "quorvel_version.h"
#                           (QUORVEL_VERSION and its numbers), built first
#   QUORVEL_VERSION_DIR     where the header and version.cmake are written
#   QUORVEL_PACKAGING_OUT   the Debian changelog and manual pages, with the
#                           version, gzipped (packaging.cmake installs them)
#   QUORVEL_VERSION ...     the version at configure time, for this message
#                           alone: the build's is in the header
include(${CMAKE_CURRENT_LIST_DIR}/describe_version.cmake)
quorvel_describe_version(${PROJECT_SOURCE_DIR} ${PROJECT_VERSION})
message(STATUS "Quorvel version: ${QUORVEL_VERSION} (taken again at every build)")

set(QUORVEL_VERSION_DIR ${PROJECT_BINARY_DIR}/version)
set(QUORVEL_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)
set(version_outputs ${QUORVEL_VERSION_DIR}/quorvel_version.h ${QUORVEL_VERSION_DIR}/version.cmake)
set(version_arguments -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DPROJECT_VERSION=${PROJECT_VERSION}
                      -DOUTPUT_DIR=${QUORVEL_VERSION_DIR})
if(NOT WIN32)
  list(APPEND version_arguments -DPACKAGING_DIR=${PROJECT_SOURCE_DIR}/packaging
       -DPACKAGING_OUT=${QUORVEL_PACKAGING_OUT})
  foreach(name changelog quorvel-bridge.1 quorvel-tap.1)
    list(APPEND version_outputs ${QUORVEL_PACKAGING_OUT}/${name}.gz)
  endforeach()
endif()
file(MAKE_DIRECTORY ${QUORVEL_VERSION_DIR} ${QUORVEL_PACKAGING_OUT})
# Once now, so that the files are there before the first build.
execute_process(COMMAND ${CMAKE_COMMAND} ${version_arguments}
                        -P ${CMAKE_CURRENT_LIST_DIR}/write_version.cmake COMMAND_ERROR_IS_FATAL ANY)
add_custom_target(quorvel_version ALL
  COMMAND ${CMAKE_COMMAND} ${version_arguments} -P ${CMAKE_CURRENT_LIST_DIR}/write_version.cmake
  BYPRODUCTS ${version_outputs}
  COMMENT "Version from git"
  VERBATIM)
add_library(quorvel_version_header INTERFACE)
target_include_directories(quorvel_version_header INTERFACE ${QUORVEL_VERSION_DIR})
add_dependencies(quorvel_version_header quorvel_version)

# cpack reads the version again as it starts, from git as the build does.
function(quorvel_cpack_version file_name_pattern)
  set(config ${PROJECT_BINARY_DIR}/CPackVersion.cmake)
  file(WRITE ${config}
"# Written by cmake/version.cmake: the package's version from git, as cpack starts.
include(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/describe_version.cmake)
quorvel_describe_version(${PROJECT_SOURCE_DIR} ${PROJECT_VERSION})
set(CPACK_PACKAGE_VERSION \${QUORVEL_VERSION})
")
  if(file_name_pattern)
    file(APPEND ${config} "string(REPLACE @VERSION@ \${QUORVEL_VERSION} CPACK_PACKAGE_FILE_NAME ${file_name_pattern})\n")
  endif()
  set(CPACK_PROJECT_CONFIG_FILE ${config} PARENT_SCOPE)
endfunction()
