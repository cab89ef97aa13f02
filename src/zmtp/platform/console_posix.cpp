// The console on POSIX systems: one write(2) per line, SIGPIPE ignored so
// that a closed reader only costs the line.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "zmtp/platform/console.hpp"

namespace zmtp::platform {

void prepare_console() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void write_line(Stream stream, std::string_view line) {
  const int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
  ssize_t written;
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  // Any failure drops the line: there is nobody left to tell.
}

std::tm local_time(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  return local;
}

}  // namespace zmtp::platform
