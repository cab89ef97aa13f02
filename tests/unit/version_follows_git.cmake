# The version a build writes (cmake/write_version.cmake) follows git as it is
# at that build: in a scratch repository, a commit without a tag, a tag, a
# commit after it and a later tag each give their own text, and a build that
# finds the same version leaves the header untouched, so nothing recompiles.
#   cmake -DSOURCE_DIR=<repository> -DSCRATCH=<empty directory> -P version_follows_git.cmake
find_program(git git REQUIRED)
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/repo ${SCRATCH}/out)

function(git)
  execute_process(COMMAND ${git} -c user.name=test -c user.email=test@invalid ${ARGN}
                  WORKING_DIRECTORY ${SCRATCH}/repo OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endfunction()
function(commit)
  execute_process(COMMAND ${git} -c user.name=test -c user.email=test@invalid
                          commit -q --allow-empty -m change
                  WORKING_DIRECTORY ${SCRATCH}/repo COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${git} rev-parse --short=7 HEAD WORKING_DIRECTORY ${SCRATCH}/repo
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(head ${head} PARENT_SCOPE)
endfunction()
# Runs the build's step and checks the header's text and numbers.
function(expect text major minor patch build)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SCRATCH}/repo -DPROJECT_VERSION=1.0.0
                          -DOUTPUT_DIR=${SCRATCH}/out -P ${SOURCE_DIR}/cmake/write_version.cmake
                  COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${SCRATCH}/out/quorvel_version.h header)
  set(want "#define QUORVEL_VERSION \"${text}\"
#define QUORVEL_VERSION_MAJOR ${major}
#define QUORVEL_VERSION_MINOR ${minor}
#define QUORVEL_VERSION_PATCH ${patch}
#define QUORVEL_VERSION_BUILD ${build}
")
  string(FIND "${header}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "want\n${want}in\n${header}")
  endif()
  file(READ ${SCRATCH}/out/version.cmake for_cpack)
  string(FIND "${for_cpack}" "set(QUORVEL_VERSION ${text})\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "want ${text} for cpack in\n${for_cpack}")
  endif()
endfunction()

git(init -q)
commit()
expect("1.0.0+g${head}" 1 0 0 0)
git(tag v1.2.0)
expect("1.2.0" 1 2 0 0)
file(TIMESTAMP ${SCRATCH}/out/quorvel_version.h before "%s")
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)
expect("1.2.0" 1 2 0 0)
file(TIMESTAMP ${SCRATCH}/out/quorvel_version.h after "%s")
if(NOT before STREQUAL after)
  message(FATAL_ERROR "the header was written again with the same version")
endif()
commit()
commit()
commit()
expect("1.2.0+3.g${head}" 1 2 0 3)
git(tag 1.3.0)
expect("1.3.0" 1 3 0 0)
git(tag not-a-version)
commit()
expect("1.3.0+1.g${head}" 1 3 0 1)
file(REMOVE_RECURSE ${SCRATCH})
message(STATUS "the version follows every commit and tag")
