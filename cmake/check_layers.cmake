# Fails when a file of the messaging layer includes a header of a layer above
# its own, or when a program uses more of the layer than its public face. The
# layers, lowest first, are the folders of src/zmtp:
#
#   codec -> platform -> log -> transport -> endpoints -> the face (src/zmtp/*)
#
# A file may include its own folder and the folders below it. The programs
# (src/bridge, src/tap) may include the face (zmtp.hpp, service.hpp) and
# what zmtp.hpp itself includes.
#
# Every include is read as the compiler reads it (include_directives.cmake):
# quoted or angled, with spaces or comments around the `#`, and a relative
# name resolved against the including file's folder. The sources are read
# rather than the compiler's dependency lists because those give every
# header a file reaches through others, not the ones it names itself (the
# programs reach the whole layer through zmtp.hpp), and only for the files
# one configuration compiles (a Linux build never sees the _windows files).
# A computed include (`#include SOME_MACRO`) is refused: only a compiler
# could say where it leads.
#
# Each finding is one line on standard error, "<file>:<line>: <why>", the
# file relative to SOURCE_DIR.
#
# Run as: cmake -DSOURCE_DIR=<dir holding zmtp/, bridge/, tap/> -P check_layers.cmake
include(${CMAKE_CURRENT_LIST_DIR}/include_directives.cmake)

set(layers codec platform log transport endpoints face)
set(computed "is computed, so only a compiler could say where it leads")
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

# The layer of a path relative to SOURCE_DIR: "zmtp/<folder>/..." or
# "zmtp/<file>" (the face); "" outside the messaging layer.
function(layer_of path out)
  if(path MATCHES "^zmtp/([^/]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(path MATCHES "^zmtp/[^/]+$")
    set(${out} face PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# Sets <out> to the source's include directives as "<line>|<form>|<name>|<path
# relative to SOURCE_DIR, or an absolute path outside it>|<as written>".
function(resolved_includes source out)
  include_directives("${SOURCE_DIR}/${source}" directives)
  set(resolved "")
  foreach(directive IN LISTS directives)
    string(REPLACE "|" ";" parts "${directive}")
    list(GET parts 0 line)
    list(GET parts 1 form)
    list(GET parts 2 name)
    if(form STREQUAL "quote")
      set(written "\"${name}\"")
    elseif(form STREQUAL "angle")
      set(written "<${name}>")
    else()
      set(written "${name}")
    endif()
    resolve_include("${SOURCE_DIR}/${source}" ${form} "${name}" "${SOURCE_DIR}" path)
    file(RELATIVE_PATH relative "${SOURCE_DIR}" "${path}")
    if(NOT relative MATCHES "^\\.\\./")
      set(path "${relative}")
    endif()
    list(APPEND resolved "${line}|${form}|${name}|${path}|${written}")
  endforeach()
  set(${out} "${resolved}" PARENT_SCOPE)
endfunction()

# One of resolved_includes()'s entries as line, form, path, the include as
# written and the layer it names (`theirs`), in the caller's scope; a
# computed include is a finding of its own, and the caller's loop goes on
# with the next.
macro(next_include include)
  string(REPLACE "|" ";" parts "${include}")
  list(GET parts 0 line)
  list(GET parts 1 form)
  list(GET parts 3 path)
  list(GET parts 4 written)
  if(form STREQUAL "macro")
    list(APPEND found "${source}:${line}: #include ${written} ${computed}")
    continue()
  endif()
  layer_of("${path}" theirs)
endmacro()

set(found "")

file(GLOB_RECURSE layer_sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/zmtp/*.hpp"
     "${SOURCE_DIR}/zmtp/*.cpp" "${SOURCE_DIR}/zmtp/*.h")
foreach(source IN LISTS layer_sources)
  layer_of("${source}" own)
  list(FIND layers "${own}" own_index)
  if(own_index EQUAL -1)
    list(APPEND found "${source}:1: ${own}/ is not a layer")
    continue()
  endif()
  resolved_includes("${source}" includes)
  foreach(include IN LISTS includes)
    next_include("${include}")
    list(FIND layers "${theirs}" their_index)
    if(NOT theirs STREQUAL "" AND their_index EQUAL -1)
      list(APPEND found "${source}:${line}: ${written} is in ${theirs}/, which is not a layer")
    elseif(their_index GREATER own_index)
      list(APPEND found "${source}:${line}: ${written} is in ${theirs}, above ${own}")
    elseif(theirs STREQUAL "" AND NOT path MATCHES "^\\.\\./|^/" AND EXISTS "${SOURCE_DIR}/${path}")
      list(APPEND found "${source}:${line}: ${written} is outside the messaging layer")
    endif()
  endforeach()
endforeach()

# What the programs may name: the face and what zmtp.hpp includes.
set(face_paths "zmtp/zmtp.hpp" "zmtp/service.hpp")
if(EXISTS "${SOURCE_DIR}/zmtp/zmtp.hpp")
  resolved_includes("zmtp/zmtp.hpp" face_includes)
  foreach(include IN LISTS face_includes)
    string(REPLACE "|" ";" parts "${include}")
    list(GET parts 3 path)
    list(APPEND face_paths "${path}")
  endforeach()
endif()

file(GLOB_RECURSE program_sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/bridge/*.cpp"
     "${SOURCE_DIR}/bridge/*.hpp" "${SOURCE_DIR}/bridge/*.h" "${SOURCE_DIR}/tap/*.cpp"
     "${SOURCE_DIR}/tap/*.hpp" "${SOURCE_DIR}/tap/*.h")
foreach(source IN LISTS program_sources)
  resolved_includes("${source}" includes)
  foreach(include IN LISTS includes)
    next_include("${include}")
    list(FIND face_paths "${path}" named)
    if(NOT theirs STREQUAL "" AND named EQUAL -1)
      list(APPEND found "${source}:${line}: ${written} is past the layer's public face")
    endif()
  endforeach()
endforeach()

if(found)
  foreach(finding IN LISTS found)
    message(NOTICE "${finding}")
  endforeach()
  message(FATAL_ERROR "includes that break the layers: see above")
endif()
list(LENGTH layer_sources count)
message(STATUS "layers: every include of ${count} files points down")
