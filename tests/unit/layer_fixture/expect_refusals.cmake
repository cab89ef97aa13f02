# Runs the layer check over the fixture, which breaks the layers in every
# form an include can take, and fails unless the check itself fails and
# reports exactly the findings below: each upward include, and none of the
# includes beside them that point down. A check that only warns, or that
# misses one form, fails this test.
#
# Run as: cmake -DCHECK=<check_layers.cmake> -DFIXTURE=<this folder> -P expect_refusals.cmake
set(expected
  "zmtp/codec/points_up.hpp:4: \"zmtp/transport/connection.hpp\" is in transport, above codec"
  "zmtp/codec/relative_up.hpp:6: \"../transport/connection.hpp\" is in transport, above codec"
  "zmtp/codec/angled_up.hpp:6: <zmtp/transport/connection.hpp> is in transport, above codec"
  "zmtp/codec/computed.hpp:6: #include ZMTP_CONNECTION is computed, so only a compiler could say where it leads"
  "zmtp/transport/spaced_up.hpp:4: \"zmtp/endpoints/endpoint.hpp\" is in endpoints, above transport"
  "zmtp/transport/spaced_up.hpp:5: <zmtp/endpoints/pub_endpoint.hpp> is in endpoints, above transport"
  "tap/past_the_face.cpp:4: \"zmtp/endpoints/endpoint.hpp\" is past the layer's public face"
  "tap/past_the_face.cpp:5: \"../zmtp/transport/connection.hpp\" is past the layer's public face")

execute_process(
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${FIXTURE}/src -P ${CHECK}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(status EQUAL 0)
  message(FATAL_ERROR "the layer check passed a tree that breaks the layers:\n${output}${errors}")
endif()

# A finding is a line "<file>:<line>: <why>"; CMake's own error lines are
# indented or name the script with a line in parentheses.
string(REGEX REPLACE "[][;]" " " listed "${errors}")
string(REPLACE "\n" ";" lines "${listed}")
set(reported "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[^ ]+:[0-9]+: ")
    list(APPEND reported "${line}")
  endif()
endforeach()

set(problems "")
foreach(finding IN LISTS expected)
  list(FIND reported "${finding}" at)
  if(at EQUAL -1)
    string(APPEND problems "\nnot reported: ${finding}")
  endif()
endforeach()
foreach(finding IN LISTS reported)
  list(FIND expected "${finding}" at)
  if(at EQUAL -1)
    string(APPEND problems "\nreported, but not a break: ${finding}")
  endif()
endforeach()
if(problems)
  # Unformatted, so that each finding stays on one line.
  message(NOTICE "the layer check's output:\n${errors}")
  message(NOTICE "its findings on the fixture are wrong:${problems}")
  message(FATAL_ERROR "the layer check misreads the fixture: see above")
endif()
message(STATUS "layers: the check refuses every upward include of the fixture, and only those")
