// ZMTP commands: the READY command of the NULL handshake with its metadata,
// the socket-type check that follows it, and the PING/PONG heartbeat that a
// ready connection answers. Pure functions over bytes and messages.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zmtp/codec/error.hpp"
#include "zmtp/codec/message.hpp"

namespace zmtp {

// Property name (title-cased) to value, as the peer's READY announced them.
using Metadata = std::map<std::string, std::string, std::less<>>;

// Our READY: one command frame announcing "Socket-Type" and "Identity".
WireRef make_ready(std::string_view socket_type, std::string_view identity);

// Reads the peer's first message after the greetings as its READY command.
// Failures read as under "could not perform security handshake".
Result<Metadata> parse_ready(const Message& msg);

// Whether a peer announcing `metadata` may talk to a socket of `own_type`.
Status check_socket_type(const Metadata& metadata, std::string_view own_type);

// The context of a heartbeat PING: a single command frame named "PING" with a
// two-byte TTL and at most 16 bytes of context. Anything else is no PING.
std::optional<std::string_view> ping_context(const Message& msg);
// A single command frame named "PONG", the answer to our PINGs.
bool is_pong(const Message& msg);
// The PONG command frame that answers a PING carrying `context`.
WireRef make_pong(std::string_view context);

}  // namespace zmtp
