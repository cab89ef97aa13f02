// The 64-byte ZMTP greeting: the one we send, and the checks on the peer's.
// We always greet as ZMTP 3.0 with the NULL mechanism and accept any peer of
// version 3.0 or later; the peer's as-server flag is read and kept, not used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "zmtp/codec/error.hpp"

namespace zmtp {

inline constexpr std::size_t kGreetingSize = 64;
using Greeting = std::array<std::uint8_t, kGreetingSize>;

struct PeerGreeting {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  bool as_server = false;
};

// Version 3.0, mechanism "NULL", as-server 0, zero padding.
const Greeting& own_greeting();

// Checks a whole peer greeting in the order signature, version, mechanism,
// as-server flag. Failures of the signature and version come wrapped as
// "could not recv greeting"; the others stand on their own.
Result<PeerGreeting> parse_greeting(std::span<const std::uint8_t, kGreetingSize> bytes);

}  // namespace zmtp
