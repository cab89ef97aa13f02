# Fails when the protocol codec does I/O or calls the system: a file of its
# folder that includes a networking, system or C library allocator header,
# or a file from elsewhere compiled into the codec target. The codec works on
# bytes only, so that it can be fuzzed and tested without sockets; what it
# needs from the system (pages for large blocks) it is handed by the layers
# above, which own the platform.
#
# Run as: cmake -DCODEC_DIR=<dir> [-DCODEC_SOURCES=<a|b|...>] -P check_codec_has_no_io.cmake
# where CODEC_SOURCES are the codec target's sources, relative to CODEC_DIR.
include(${CMAKE_CURRENT_LIST_DIR}/include_directives.cmake)

# Networking, the system's own calls, and the C library's allocator controls.
set(system_headers "^(asio|sys/|unistd\\.h|fcntl\\.h|poll\\.h|netdb\\.h|malloc\\.h|winsock|ws2"
                   "|mswsock|windows\\.h|netinet/|arpa/)")
string(JOIN "" system_headers ${system_headers})

get_filename_component(CODEC_DIR "${CODEC_DIR}" ABSOLUTE)
set(found "")
file(GLOB sources "${CODEC_DIR}/*.hpp" "${CODEC_DIR}/*.cpp" "${CODEC_DIR}/*.h")
if(DEFINED CODEC_SOURCES)
  string(REPLACE "|" ";" compiled "${CODEC_SOURCES}")
  foreach(source IN LISTS compiled)
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${CODEC_DIR}")
    get_filename_component(folder "${source}" DIRECTORY)
    if(NOT folder STREQUAL CODEC_DIR)
      list(APPEND found "${source}: compiled into the codec from outside its folder")
    endif()
    list(APPEND sources "${source}")
  endforeach()
  list(REMOVE_DUPLICATES sources)
endif()

foreach(source IN LISTS sources)
  include_directives("${source}" directives)
  foreach(directive IN LISTS directives)
    string(REPLACE "|" ";" parts "${directive}")
    list(GET parts 0 line)
    list(GET parts 2 name)
    string(TOLOWER "${name}" lowered)
    if(lowered MATCHES "${system_headers}")
      list(APPEND found "${source}:${line}: ${name}")
    endif()
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n" text)
  message(FATAL_ERROR "the codec must do no I/O:\n${text}")
endif()
message(STATUS "codec: no I/O header in ${CODEC_DIR}")
