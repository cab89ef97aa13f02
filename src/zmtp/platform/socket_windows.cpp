// Socket options on Windows. SO_REUSEADDR there would let another process
// bind the same port, so a listener takes SO_EXCLUSIVEADDRUSE instead.
// Keep-alive times are set with SIO_KEEPALIVE_VALS, which every Windows (and
// Wine) accepts; the probe count only with TCP_KEEPCNT, which newer Windows
// accepts and older ones refuse (they keep their own count). Unacknowledged
// data is bounded by TCP_MAXRT, in seconds, which Windows has accepted since
// Vista.
#include <winsock2.h>
// The Winsock extensions need winsock2.h first.
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <asio/error.hpp>

#include "zmtp/platform/socket.hpp"

#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16  // the Windows SDK's value; MinGW's headers lack it
#endif
#ifndef TCP_MAXRT
#define TCP_MAXRT 5  // the Windows SDK's value
#endif

namespace zmtp::platform {
namespace {

std::error_code last_socket_error() {
  return {::WSAGetLastError(), asio::error::get_system_category()};
}

}  // namespace

std::error_code own_port_exclusively(asio::ip::tcp::acceptor& acceptor) {
  const BOOL on = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0)
    return last_socket_error();
  return {};
}

void set_keep_alive(asio::ip::tcp::socket& socket, std::chrono::seconds idle,
                    std::chrono::seconds interval, int probes) {
  const SOCKET handle = socket.native_handle();
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(idle).count());
  values.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(interval).count());
  DWORD returned = 0;
  ::WSAIoctl(handle, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
             nullptr);
  const DWORD count = static_cast<DWORD>(probes);
  ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&count),
               sizeof count);
}

void set_unacknowledged_limit(asio::ip::tcp::socket& socket, std::chrono::seconds limit) {
  const DWORD seconds = static_cast<DWORD>(limit.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_MAXRT,
               reinterpret_cast<const char*>(&seconds), sizeof seconds);
}

std::optional<std::size_t> write_without_waiting(asio::ip::tcp::socket&,
                                                 std::span<const asio::const_buffer>,
                                                 std::error_code&) {
  // A non-blocking mode would change how the socket's overlapped reads
  // complete (under Wine, a read that has to wait never does).
  return std::nullopt;
}

bool writes_without_waiting() noexcept {
  return false;
}

std::optional<std::size_t> read_without_waiting(asio::ip::tcp::socket&, std::span<std::uint8_t>,
                                                std::error_code&) {
  // Waiting for input without a read in progress is the reactor's, which
  // Asio runs on a thread of its own over select() here.
  return std::nullopt;
}

bool reads_without_waiting() noexcept {
  return false;
}

bool is_resource_exhaustion(const std::error_code& ec) {
  if (ec.category() != asio::error::get_system_category() &&
      ec.category() != std::system_category())
    return false;
  switch (ec.value()) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
      return true;
    default:
      return false;
  }
}

}  // namespace zmtp::platform
