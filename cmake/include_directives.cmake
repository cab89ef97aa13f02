# Reads the include directives of a C++ file the way the preprocessor does,
# for the checks that hold the layers to their rules (check_layers.cmake,
# check_codec_has_no_io.cmake). A directive may have spaces, tabs and block
# comments before and after its `#`, may be split over lines that end in a
# backslash, and may be `include`, `include_next` or `import`; its operand
# is "quoted", <angled>, or a macro that only the compiler can expand.
#
# include_directives(<file> <out>) sets <out> to a list of
# "<line>|<quote, angle or macro>|<name as written>", one per directive.
# Only directives are read, so an include in a string or under `#if 0` is
# listed too: a check may refuse more than the compiler sees, never less.

set(_gap "([ \t]|/\\*[^*]*\\*+([^/*][^*]*\\*+)*/)*")

function(include_directives file out)
  file(READ "${file}" text)
  # One list element per line. Semicolons and square brackets would change
  # how CMake splits a list, and neither can be part of a directive that
  # matters here; a backslash that continues a line is marked so that the
  # two lines are read as one, counted from the first.
  string(REPLACE "\r" "" text "${text}")
  string(REGEX REPLACE "[][;]" " " text "${text}")
  string(REPLACE "\\\n" "@continued@\n" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")

  set(directives "")
  set(number 0)
  set(pending "")
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(pending STREQUAL "")
      set(first ${number})
    endif()
    string(APPEND pending "${line}")
    if(pending MATCHES "@continued@$")
      string(REGEX REPLACE "@continued@$" "" pending "${pending}")
      continue()
    endif()
    set(line "${pending}")
    set(pending "")
    string(REPLACE "@continued@" "" line "${line}")

    if(NOT line MATCHES "^${_gap}#")
      continue()
    endif()
    string(REGEX REPLACE "^${_gap}#${_gap}" "" rest "${line}")
    if(NOT rest MATCHES "^(include_next|include|import)([^A-Za-z0-9_]|$)")
      continue()
    endif()
    string(REGEX REPLACE "^(include_next|include|import)${_gap}" "" operand "${rest}")
    if(operand MATCHES "^\"([^\"]*)\"")
      list(APPEND directives "${first}|quote|${CMAKE_MATCH_1}")
    elseif(operand MATCHES "^<([^>]*)>")
      list(APPEND directives "${first}|angle|${CMAKE_MATCH_1}")
    else()
      string(STRIP "${operand}" operand)
      list(APPEND directives "${first}|macro|${operand}")
    endif()
  endforeach()
  set(${out} "${directives}" PARENT_SCOPE)
endfunction()

# Where a directive's name leads, as the compiler looks for it: a quoted name
# first beside the including file, then, like an angled one, from the source
# root (the one include directory the layer's targets share). A name found in
# neither is taken beside the file if it starts with "./" or "../", else from
# the root. Sets <out> to the absolute, normalised path.
function(resolve_include including form name root out)
  get_filename_component(folder "${including}" DIRECTORY)
  cmake_path(APPEND folder "${name}" OUTPUT_VARIABLE beside)
  cmake_path(NORMAL_PATH beside)
  cmake_path(APPEND root "${name}" OUTPUT_VARIABLE rooted)
  cmake_path(NORMAL_PATH rooted)
  if(form STREQUAL "quote" AND EXISTS "${beside}" AND NOT IS_DIRECTORY "${beside}")
    set(${out} "${beside}" PARENT_SCOPE)
  elseif(EXISTS "${rooted}" AND NOT IS_DIRECTORY "${rooted}")
    set(${out} "${rooted}" PARENT_SCOPE)
  elseif(form STREQUAL "quote" AND name MATCHES "^\\.\\.?/")
    set(${out} "${beside}" PARENT_SCOPE)
  else()
    set(${out} "${rooted}" PARENT_SCOPE)
  endif()
endfunction()
