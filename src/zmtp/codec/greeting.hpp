// The 64-byte ZMTP greeting: the one we send, and the checks on the peer's.
// We always greet as ZMTP 3.0 with the NULL mechanism and accept any peer of
// version 3.0 or later; the peer's as-server flag is checked, not used.
// A greeting that ends early is looked at for an older protocol's signature.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "zmtp/codec/error.hpp"

namespace zmtp {

inline constexpr std::size_t kGreetingSize = 64;
using Greeting = std::array<std::uint8_t, kGreetingSize>;

// Version 3.0, mechanism "NULL", as-server 0, zero padding.
const Greeting& own_greeting();

// Checks a whole peer greeting in the order signature, version, mechanism,
// as-server flag. Failures of the signature and version come wrapped as
// "could not recv greeting"; the others stand on their own. Nothing in an
// accepted greeting changes what follows, so nothing of it is kept.
Status parse_greeting(std::span<const std::uint8_t, kGreetingSize> bytes);

// A peer of an older ZMTP (2.0, as JeroMQ 0.3 speaks it) sends a 10-byte
// signature of the same shape, then its revision (1) where a 3.0 greeting
// has its major version, and never the rest of a 3.0 greeting: it waits, or
// hangs up on ours. So the first 11 bytes tell it apart from a 3.0 greeting
// that was merely cut short, which is all a greeting that ends early can say.
inline constexpr std::size_t kGreetingRevisionEnd = 11;

// For a greeting that ended before its 64 bytes: the failure that names an
// older peer when `start` (its first 11 bytes) shows one, else nothing (the
// peer is told it was cut short, as any other).
std::optional<Error> older_peer(std::span<const std::uint8_t, kGreetingRevisionEnd> start);

}  // namespace zmtp
