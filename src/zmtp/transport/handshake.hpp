// The server side of a ZMTP 3.0 connection's start: our greeting at once,
// the peer's greeting, the NULL mechanism's READY exchange and the check
// that the peer's socket type may talk to ours. Nothing else reads or writes
// the connection until this has succeeded.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "zmtp/codec/command.hpp"
#include "zmtp/codec/error.hpp"
#include "zmtp/codec/greeting.hpp"
#include "zmtp/transport/connection.hpp"

namespace zmtp {

// Failures read "zmtp: could not initialize ZMTP connection: ..." with the
// step that failed inside; the caller then ends the connection.
asio::awaitable<Status> handshake(Connection& connection, std::string_view own_type,
                                  WireRef own_ready);

}  // namespace zmtp
