# The repository's version, from git: `git describe` of the last tag named
# vMAJOR.MINOR.PATCH (or MAJOR.MINOR.PATCH) gives "1.2.0" on the tag itself and
# "1.2.0+3.gabc1234" three commits later; a clone without such a tag gives the
# project's version and its commit, "1.0.0+gabc1234"; a tree without git the
# project's version alone. The form suits Debian (a native version), file
# names and Windows' version strings. Used at configure time (version.cmake)
# and at every build (write_version.cmake), so it reads no cache variable.
#   quorvel_describe_version(SOURCE_DIR PROJECT_VERSION) sets, in the caller:
#   QUORVEL_VERSION                        the text
#   QUORVEL_VERSION_MAJOR/_MINOR/_PATCH    its numbers
#   QUORVEL_VERSION_BUILD                  commits since the tag (0 on it), the
#                                          fourth number of the Windows version
function(quorvel_describe_version source_dir project_version)
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" numbers "${project_version}")
  set(major ${CMAKE_MATCH_1})
  set(minor ${CMAKE_MATCH_2})
  set(patch ${CMAKE_MATCH_3})
  set(build 0)
  set(text ${project_version})

  find_program(git_program git)
  if(git_program)
    execute_process(
      COMMAND ${git_program} describe --tags --long --match "v[0-9]*.[0-9]*.[0-9]*"
              --match "[0-9]*.[0-9]*.[0-9]*"
      WORKING_DIRECTORY ${source_dir}
      OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE described_status ERROR_QUIET)
    execute_process(
      COMMAND ${git_program} rev-parse --short=7 HEAD
      WORKING_DIRECTORY ${source_dir}
      OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE commit_status ERROR_QUIET)
    if(described_status EQUAL 0 AND
       described MATCHES "^v?([0-9]+)\\.([0-9]+)\\.([0-9]+)-([0-9]+)-g([0-9a-f]+)$")
      set(major ${CMAKE_MATCH_1})
      set(minor ${CMAKE_MATCH_2})
      set(patch ${CMAKE_MATCH_3})
      set(build ${CMAKE_MATCH_4})
      set(text ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3})
      if(NOT CMAKE_MATCH_4 EQUAL 0)
        string(APPEND text "+${CMAKE_MATCH_4}.g${CMAKE_MATCH_5}")
      endif()
    elseif(commit_status EQUAL 0 AND commit MATCHES "^[0-9a-f]+$")
      set(text ${project_version}+g${commit})
    endif()
  endif()
  set(QUORVEL_VERSION ${text} PARENT_SCOPE)
  set(QUORVEL_VERSION_MAJOR ${major} PARENT_SCOPE)
  set(QUORVEL_VERSION_MINOR ${minor} PARENT_SCOPE)
  set(QUORVEL_VERSION_PATCH ${patch} PARENT_SCOPE)
  set(QUORVEL_VERSION_BUILD ${build} PARENT_SCOPE)
endfunction()
