#include "zmtp/transport/listener.hpp"

#include <asio/ip/v6_only.hpp>
#include <limits>

#include "zmtp/platform/error_text.hpp"
#include "zmtp/platform/socket.hpp"

namespace zmtp {
namespace {

constexpr std::chrono::seconds kKeepAliveIdle{15};
constexpr std::chrono::seconds kKeepAliveInterval{15};
constexpr int kKeepAliveProbes = 9;
// A peer that vanished with data on its way to it is declared dead in the
// same time as an idle one is by keep-alive: about 150 seconds.
constexpr std::chrono::seconds kUnacknowledgedLimit =
    kKeepAliveIdle + kKeepAliveProbes * kKeepAliveInterval;

}  // namespace

Result<asio::ip::tcp::acceptor> open_listener(asio::io_context& io, const ListenAddress& address) {
  const std::string name = "listen tcp " + address.text();
  auto fail = [&](std::string_view step, const std::error_code& ec) {
    return Error(Error::Kind::failure,
                 name + ": " + std::string(step) + ": " + platform::system_error_text(ec));
  };

  asio::ip::tcp::endpoint endpoint;
  std::error_code ec;
  if (address.every_interface) {
    endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v6(), address.port);
  } else {
    const auto ip = asio::ip::make_address(address.host, ec);
    if (ec) {
      asio::ip::tcp::resolver resolver(io);
      const auto found = resolver.resolve(address.host, std::to_string(address.port),
                                          asio::ip::tcp::resolver::passive, ec);
      if (ec || found.empty())
        return Error(Error::Kind::failure,
                     "listen tcp: lookup " + address.host + ": " + platform::system_error_text(ec));
      endpoint = *found.begin();
    } else {
      endpoint = asio::ip::tcp::endpoint(ip, address.port);
    }
  }

  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol(), ec);
  if (ec && address.every_interface) {
    // No IPv6 on this system: every IPv4 interface it is.
    endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), address.port);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  if (address.every_interface && endpoint.protocol() == asio::ip::tcp::v6()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return fail("setsockopt", ec);
  }
  // Binds while connections of an earlier run are still closing, and never
  // lets a second listener share the port.
  ec = platform::own_port_exclusively(acceptor);
  if (ec) return fail("setsockopt", ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  // The system caps the backlog at its own maximum, so asking for the most
  // an int can hold gets exactly that maximum.
  acceptor.listen(std::numeric_limits<int>::max(), ec);
  if (ec) return fail("listen", ec);
  return acceptor;
}

void apply_connection_options(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  platform::set_keep_alive(socket, kKeepAliveIdle, kKeepAliveInterval, kKeepAliveProbes);
  platform::set_unacknowledged_limit(socket, kUnacknowledgedLimit);
}

bool is_resource_exhaustion(const std::error_code& ec) {
  return platform::is_resource_exhaustion(ec);
}

}  // namespace zmtp
