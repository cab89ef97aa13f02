// Endpoint addresses: "tcp://host:port". "*" or an empty host means every
// interface; "*", "0" or an empty port lets the system pick a free port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zmtp/codec/error.hpp"

namespace zmtp {

struct ListenAddress {
  std::string host;  // "0.0.0.0" for every interface; IPv6 hosts without brackets
  std::uint16_t port = 0;
  bool every_interface = false;

  // "0.0.0.0:5567", "[::1]:5568": the form system errors name it by.
  std::string text() const;
};

// Splits host and port by the usual rules: the last colon separates them and
// an IPv6 host is written in square brackets. Failures read
// "address <text>: <reason>".
Result<std::pair<std::string, std::string>> split_host_port(std::string_view text);

// Failures: "zmtp: invalid address", "zmtp: unknown transport \"x\"", or the
// address error of split_host_port without the prefix.
Result<ListenAddress> parse_address(std::string_view address);

}  // namespace zmtp
