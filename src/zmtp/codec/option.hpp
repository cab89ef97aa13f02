// The value of a socket option: a topic for SUBSCRIBE and UNSUBSCRIBE, a
// number for HWM and MAXMSGSIZE.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace zmtp {

using OptionValue = std::variant<std::string, std::int64_t>;

}  // namespace zmtp
