// Socket options on POSIX systems. SO_REUSEADDR here only lets a listener
// bind past connections still closing (TIME_WAIT); it never lets a second
// listener share the port. The unacknowledged-data limit is Linux's
// TCP_USER_TIMEOUT; other POSIX systems keep their retransmission count.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <asio/error.hpp>
#include <cerrno>

#include "zmtp/platform/socket.hpp"

namespace zmtp::platform {

std::error_code own_port_exclusively(asio::ip::tcp::acceptor& acceptor) {
  std::error_code ec;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  return ec;
}

void set_keep_alive(asio::ip::tcp::socket& socket, std::chrono::seconds idle,
                    std::chrono::seconds interval, int probes) {
  std::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE)
  const int fd = socket.native_handle();
  const int idle_s = static_cast<int>(idle.count());
  const int interval_s = static_cast<int>(interval.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#endif
}

void set_unacknowledged_limit(asio::ip::tcp::socket& socket, std::chrono::seconds limit) {
#if defined(TCP_USER_TIMEOUT)
  const unsigned int milliseconds =
      static_cast<unsigned int>(std::chrono::milliseconds(limit).count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds,
               sizeof milliseconds);
#else
  (void)socket;
  (void)limit;
#endif
}

std::optional<std::size_t> write_without_waiting(asio::ip::tcp::socket& socket,
                                                 std::span<const asio::const_buffer> buffers,
                                                 std::error_code& ec) {
  // The system call itself: Asio's synchronous send, flag or no flag, waits
  // for room on a socket it has not been told is non-blocking, and a peer
  // whose machine has vanished never makes room.
  constexpr std::size_t kMostBuffers = 64;
  std::array<iovec, kMostBuffers> pieces;
  const std::size_t count = std::min(buffers.size(), kMostBuffers);
  for (std::size_t i = 0; i < count; ++i)
    pieces[i] = {const_cast<void*>(buffers[i].data()), buffers[i].size()};
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t sent = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT);
    if (sent >= 0) {
      ec.clear();
      return static_cast<std::size_t>(sent);
    }
    if (errno == EINTR) continue;
    ec = std::error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

bool writes_without_waiting() noexcept {
  return true;
}

std::optional<std::size_t> read_without_waiting(asio::ip::tcp::socket& socket,
                                                std::span<std::uint8_t> into, std::error_code& ec) {
  for (;;) {
    const ssize_t got = ::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    if (got > 0) {
      ec.clear();
      return static_cast<std::size_t>(got);
    }
    if (got == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    ec = std::error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

bool reads_without_waiting() noexcept {
  return true;
}

bool is_resource_exhaustion(const std::error_code& ec) {
  if (ec.category() != asio::error::get_system_category() &&
      ec.category() != std::system_category())
    return false;
  const int value = ec.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

}  // namespace zmtp::platform
