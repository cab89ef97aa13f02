// Error texts on Windows: FormatMessageW in the user's language, converted
// to UTF-8 (Asio's own message uses the ANSI code page, which is not what
// the console is written in). Some systems (Wine among them) have no text
// for some codes; those are named by number and short name instead.
#include <winsock2.h>
// winsock2.h must come before windows.h.
#include <windows.h>

#include <asio/error.hpp>
#include <string>
#include <string_view>

#include "zmtp/platform/error_text.hpp"

namespace zmtp::platform {
namespace {

// Maps a code to its constant's name for the fallback in system_error_text(). The views point at
// string literals, so they stay valid for the whole run. Two listed names with the same value
// would be duplicate case labels and fail to compile.
std::string_view short_name(int code) {
  switch (code) {
// The # operator takes the argument's spelling before macro expansion, while the case label
// expands to the number: ERROR_ACCESS_DENIED matches 5 yet returns its own name. Wrapping this in
// another macro would expand the name first and return the digits.
#define QUORVEL_NAME(name) \
  case name:               \
    return #name;
    QUORVEL_NAME(ERROR_FILE_NOT_FOUND)
    QUORVEL_NAME(ERROR_TOO_MANY_OPEN_FILES)
    QUORVEL_NAME(ERROR_ACCESS_DENIED)
    QUORVEL_NAME(ERROR_INVALID_HANDLE)
    QUORVEL_NAME(ERROR_NOT_ENOUGH_MEMORY)
    QUORVEL_NAME(ERROR_OUTOFMEMORY)
    QUORVEL_NAME(ERROR_NETNAME_DELETED)
    QUORVEL_NAME(ERROR_INVALID_PARAMETER)
    QUORVEL_NAME(ERROR_BROKEN_PIPE)
    QUORVEL_NAME(ERROR_SEM_TIMEOUT)
    QUORVEL_NAME(ERROR_NO_DATA)
    QUORVEL_NAME(ERROR_MORE_DATA)
    QUORVEL_NAME(ERROR_OPERATION_ABORTED)
    QUORVEL_NAME(ERROR_IO_PENDING)
    QUORVEL_NAME(ERROR_NO_SYSTEM_RESOURCES)
    QUORVEL_NAME(ERROR_CONNECTION_REFUSED)
    QUORVEL_NAME(ERROR_CONNECTION_ABORTED)
    QUORVEL_NAME(ERROR_NETWORK_UNREACHABLE)
    QUORVEL_NAME(ERROR_HOST_UNREACHABLE)
    QUORVEL_NAME(ERROR_PORT_UNREACHABLE)
    QUORVEL_NAME(WSAEINTR)
    QUORVEL_NAME(WSAEBADF)
    QUORVEL_NAME(WSAEACCES)
    QUORVEL_NAME(WSAEFAULT)
    QUORVEL_NAME(WSAEINVAL)
    QUORVEL_NAME(WSAEMFILE)
    QUORVEL_NAME(WSAEWOULDBLOCK)
    QUORVEL_NAME(WSAEINPROGRESS)
    QUORVEL_NAME(WSAEALREADY)
    QUORVEL_NAME(WSAENOTSOCK)
    QUORVEL_NAME(WSAEMSGSIZE)
    QUORVEL_NAME(WSAENOPROTOOPT)
    QUORVEL_NAME(WSAEPROTONOSUPPORT)
    QUORVEL_NAME(WSAEOPNOTSUPP)
    QUORVEL_NAME(WSAEAFNOSUPPORT)
    QUORVEL_NAME(WSAEADDRINUSE)
    QUORVEL_NAME(WSAEADDRNOTAVAIL)
    QUORVEL_NAME(WSAENETDOWN)
    QUORVEL_NAME(WSAENETUNREACH)
    QUORVEL_NAME(WSAENETRESET)
    QUORVEL_NAME(WSAECONNABORTED)
    QUORVEL_NAME(WSAECONNRESET)
    QUORVEL_NAME(WSAENOBUFS)
    QUORVEL_NAME(WSAEISCONN)
    QUORVEL_NAME(WSAENOTCONN)
    QUORVEL_NAME(WSAESHUTDOWN)
    QUORVEL_NAME(WSAETIMEDOUT)
    QUORVEL_NAME(WSAECONNREFUSED)
    QUORVEL_NAME(WSAEHOSTDOWN)
    QUORVEL_NAME(WSAEHOSTUNREACH)
    QUORVEL_NAME(WSASYSNOTREADY)
    QUORVEL_NAME(WSANOTINITIALISED)
    QUORVEL_NAME(WSAHOST_NOT_FOUND)
    QUORVEL_NAME(WSATRY_AGAIN)
    QUORVEL_NAME(WSANO_RECOVERY)
    QUORVEL_NAME(WSANO_DATA)
#undef QUORVEL_NAME
    default:
      // An empty view tells the caller that the code has no listed name.
      return {};
  }
}

// Converts in two passes: the first call has no output buffer and only returns the byte count, the
// second fills a string of exactly that size. Because the length is passed explicitly, no
// terminating null is counted or needed.
std::string to_utf8(std::wstring_view text) {
  const auto size = static_cast<int>(text.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  // Also taken for empty text, since the call fails on a length of zero.
  if (length <= 0) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

}  // namespace

std::string system_error_text(const std::error_code& ec) {
  // Other categories number their errors independently, so looking their values up in the system's
  // table would give an unrelated text.
  if (ec.category() != asio::error::get_system_category() &&
      ec.category() != std::system_category())
    return ec.message();
  const int code = ec.value();
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the function allocates the text itself and stores its address through the
  // buffer argument, hence the cast of &buffer. IGNORE_INSERTS leaves placeholders such as %1 as
  // they are, because no arguments are supplied.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // If the lookup fails, buffer stays null and the view is empty, which leads to the numbered
  // fallback below.
  std::wstring_view text(buffer, buffer ? length : 0);
  // The system ends its texts with a line break, which a log line cannot hold.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.remove_suffix(1);
  std::string out = to_utf8(text);
  // `text` points into this buffer, so it is freed only after the conversion has made its own
  // copy.
  if (buffer) ::LocalFree(buffer);
  if (!out.empty()) return out;
  out = "error " + std::to_string(code);
  // For example, 10061 gives "error 10061 (WSAECONNREFUSED)"; an unlisted code keeps just the
  // number.
  if (const auto name = short_name(code); !name.empty()) out.append(" (").append(name).append(")");
  return out;
}

}  // namespace zmtp::platform
