# Fails when a file of the protocol codec includes a networking or system I/O
# header: the codec works on bytes only, so that it can be fuzzed and tested
# without sockets. Run as: cmake -DCODEC_DIR=<dir> -P check_codec_has_no_io.cmake
file(GLOB sources "${CODEC_DIR}/*.hpp" "${CODEC_DIR}/*.cpp")
set(found "")
foreach(source IN LISTS sources)
  file(STRINGS "${source}" lines REGEX "^#include [<\"](asio|sys/|unistd|winsock|windows|netinet|arpa/)")
  foreach(line IN LISTS lines)
    list(APPEND found "${source}: ${line}")
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n" text)
  message(FATAL_ERROR "the codec must do no I/O:\n${text}")
endif()
message(STATUS "codec: no I/O header in ${CODEC_DIR}")
