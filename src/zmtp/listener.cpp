#include "zmtp/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/ip/v6_only.hpp>
#include <cerrno>
#include <limits>

namespace zmtp {
namespace {

constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;

}  // namespace

Result<asio::ip::tcp::acceptor> open_listener(asio::io_context& io, const ListenAddress& address) {
  const std::string name = "listen tcp " + address.text();
  auto fail = [&](std::string_view step, const std::error_code& ec) {
    return Error(Error::Kind::transport, name + ": " + std::string(step) + ": " + ec.message());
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
        return Error(Error::Kind::transport,
                     "listen tcp: lookup " + address.host + ": " + ec.message());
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
  // Lets us bind while connections of an earlier run are still closing. On
  // this system it never lets a second listener share the port.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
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
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(__linux__)
  const int fd = socket.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof(int));
#endif
}

bool is_resource_exhaustion(const std::error_code& ec) {
  const int value = ec.value();
  return ec.category() == std::system_category() &&
         (value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM);
}

}  // namespace zmtp
