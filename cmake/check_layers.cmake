# Fails when a file of the messaging layer includes a header of a layer above
# its own or beside it, or when a program uses more of the layer than its
# public face. The layers, lowest first, are the folders of src/zmtp:
#
#   codec -> platform -> log -> transport -> endpoints -> the face (src/zmtp/*)
#
# A file may include its own folder and the folders below it. The programs
# (src/bridge, src/tap) may include the face (zmtp.hpp, service.hpp) and
# what zmtp.hpp itself includes.
#
# Run as: cmake -DSOURCE_DIR=<dir holding zmtp/, bridge/, tap/> -P check_layers.cmake
set(layers codec platform log transport endpoints face)

function(layer_of path out)
  # "zmtp/<folder>/<file>" or "zmtp/<file>" (the face).
  if(path MATCHES "^zmtp/([a-z_]+)/")
    set(folder "${CMAKE_MATCH_1}")
  else()
    set(folder face)
  endif()
  list(FIND layers "${folder}" index)
  set(${out} ${index} PARENT_SCOPE)
endfunction()

set(found "")
file(GLOB_RECURSE layer_sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/zmtp/*.hpp"
     "${SOURCE_DIR}/zmtp/*.cpp")
foreach(source IN LISTS layer_sources)
  layer_of("${source}" own)
  if(own EQUAL -1)
    list(APPEND found "${source}: not in a known layer")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^#include \"zmtp/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
    layer_of("${included}" theirs)
    if(theirs GREATER own OR theirs EQUAL -1)
      list(APPEND found "${source}: ${line} points up")
    elseif(theirs EQUAL own AND NOT own EQUAL 5)
      # The same layer: fine. (Listed for clarity.)
    endif()
  endforeach()
endforeach()

# What the face names: itself and what zmtp.hpp includes.
set(face_names "zmtp/zmtp.hpp" "zmtp/service.hpp")
if(EXISTS "${SOURCE_DIR}/zmtp/zmtp.hpp")
  file(STRINGS "${SOURCE_DIR}/zmtp/zmtp.hpp" face_lines REGEX "^#include \"zmtp/")
  foreach(line IN LISTS face_lines)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
    list(APPEND face_names "${included}")
  endforeach()
endif()
file(GLOB_RECURSE program_sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/bridge/*.cpp"
     "${SOURCE_DIR}/bridge/*.hpp" "${SOURCE_DIR}/tap/*.cpp" "${SOURCE_DIR}/tap/*.hpp")
foreach(source IN LISTS program_sources)
  file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^#include \"zmtp/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
    list(FIND face_names "${included}" named)
    if(named EQUAL -1)
      list(APPEND found "${source}: ${line} is past the layer's public face")
    endif()
  endforeach()
endforeach()

if(found)
  list(JOIN found "\n" text)
  message(FATAL_ERROR "includes that break the layers:\n${text}")
endif()
list(LENGTH layer_sources count)
message(STATUS "layers: every include of ${count} files points down")
