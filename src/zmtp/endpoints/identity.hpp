// Each endpoint announces a random version-4 UUID as its identity, drawn
// from the system's cryptographically secure random source when it is made.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "zmtp/codec/error.hpp"

namespace zmtp {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" from 16 random bytes.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);

// Fails with "cannot generate random data for UUID: <system reason>".
Result<std::string> make_identity();

}  // namespace zmtp
