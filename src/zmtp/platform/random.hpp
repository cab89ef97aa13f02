// The operating system's cryptographically secure random source.
#pragma once

#include <cstdint>
#include <span>

#include "zmtp/codec/error.hpp"

namespace zmtp::platform {

// Fills `bytes` completely, or fails with "<system call>: <system reason>".
Status fill_random(std::span<std::uint8_t> bytes);

}  // namespace zmtp::platform
