#include "zmtp/transport/address.hpp"

#include <charconv>

namespace zmtp {
namespace {

Error address_error(std::string_view text, std::string_view why) {
  return Error(Error::Kind::failure, std::string("address ").append(text).append(": ").append(why));
}

}  // namespace

std::string ListenAddress::text() const {
  const bool bracket = host.find(':') != std::string::npos;
  return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return address_error(text, kMissingPort);
  std::string_view host;
  std::size_t open_from = 0, close_from = 0;
  if (text.front() == '[') {
    const auto end = text.find(']');
    if (end == std::string_view::npos) return address_error(text, "missing ']' in address");
    // A bracketed host can hold colons itself, so "[::1]" passes the colon check above and has to
    // be caught here.
    if (end + 1 == text.size()) return address_error(text, kMissingPort);
    // The last colon must directly follow the bracket: "[::1]:80:90" reports too many colons,
    // "[::1]x:80" a missing port.
    if (end + 1 != colon)
      return address_error(text, text[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = text.substr(1, end - 1);
    // The searches below skip only the brackets already accounted for; one anywhere else, even in
    // the port, is refused.
    open_from = 1;
    close_from = end + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return address_error(text, kTooManyColons);
  }
  if (text.find('[', open_from) != std::string_view::npos)
    return address_error(text, "unexpected '[' in address");
  if (text.find(']', close_from) != std::string_view::npos)
    return address_error(text, "unexpected ']' in address");
  return std::pair{std::string(host), std::string(text.substr(colon + 1))};
}

Result<ListenAddress> parse_address(std::string_view address) {
  const auto separator = address.find("://");
  if (separator == std::string_view::npos ||
      address.find("://", separator + 3) != std::string_view::npos)
    return errors::invalid_address();
  const std::string_view transport = address.substr(0, separator);
  if (transport != "tcp") return errors::unknown_transport(transport);
  const std::string_view rest = address.substr(separator + 3);

  auto split = split_host_port(rest);
  if (!split) return std::move(split).error();
  auto& [host, port] = split.value();

  ListenAddress result;
  if (port.empty() || port == "*") {
    result.port = 0;
  } else {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // "80x" stops before the end, "-1" does not parse as unsigned, and "65536" parses but would
    // become 0 in the cast below.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535)
      return address_error(rest, "invalid port");
    result.port = static_cast<std::uint16_t>(value);
  }
  if (host.empty() || host == "*") {
    result.host = "0.0.0.0";
    result.every_interface = true;
  } else {
    result.host = host;
  }
  return result;
}

}  // namespace zmtp
