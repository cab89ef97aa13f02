# The version every program and package says it is, from the repository:
# `git describe` of the last tag named vMAJOR.MINOR.PATCH (or MAJOR.MINOR.PATCH)
# gives "1.2.0" on the tag itself and "1.2.0+3.gabc1234" three commits later;
# a clone without such a tag gives the project's version and its commit,
# "1.0.0+gabc1234"; a tree without git the project's version alone. The form
# suits Debian (a native version), file names and Windows' version strings.
#   QUORVEL_VERSION                        the text
#   QUORVEL_VERSION_MAJOR/_MINOR/_PATCH    its numbers
#   QUORVEL_VERSION_BUILD                  commits since the tag (0 on it), the
#                                          fourth number of the Windows version
# A commit or checkout configures the build again, so the text stays true.
set(QUORVEL_VERSION_MAJOR ${PROJECT_VERSION_MAJOR})
set(QUORVEL_VERSION_MINOR ${PROJECT_VERSION_MINOR})
set(QUORVEL_VERSION_PATCH ${PROJECT_VERSION_PATCH})
set(QUORVEL_VERSION_BUILD 0)
set(QUORVEL_VERSION ${PROJECT_VERSION})

find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} describe --tags --long --match "v[0-9]*.[0-9]*.[0-9]*"
            --match "[0-9]*.[0-9]*.[0-9]*"
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE described_status ERROR_QUIET)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE commit_status ERROR_QUIET)
  if(described_status EQUAL 0 AND
     described MATCHES "^v?([0-9]+)\\.([0-9]+)\\.([0-9]+)-([0-9]+)-g([0-9a-f]+)$")
    set(QUORVEL_VERSION_MAJOR ${CMAKE_MATCH_1})
    set(QUORVEL_VERSION_MINOR ${CMAKE_MATCH_2})
    set(QUORVEL_VERSION_PATCH ${CMAKE_MATCH_3})
    set(QUORVEL_VERSION_BUILD ${CMAKE_MATCH_4})
    set(QUORVEL_VERSION ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3})
    if(NOT CMAKE_MATCH_4 EQUAL 0)
      string(APPEND QUORVEL_VERSION "+${CMAKE_MATCH_4}.g${CMAKE_MATCH_5}")
    endif()
  elseif(commit_status EQUAL 0 AND commit MATCHES "^[0-9a-f]+$")
    set(QUORVEL_VERSION ${PROJECT_VERSION}+g${commit})
  endif()
  # Configured again when HEAD moves: its reflog changes with every commit,
  # checkout and reset.
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse --git-path logs/HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE head_log OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(head_log AND NOT IS_ABSOLUTE "${head_log}")
    set(head_log ${PROJECT_SOURCE_DIR}/${head_log})
  endif()
  if(head_log AND EXISTS "${head_log}")
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${head_log})
  endif()
endif()
message(STATUS "Quorvel version: ${QUORVEL_VERSION}")
