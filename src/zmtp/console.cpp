#include "zmtp/console.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "zmtp/codec/error.hpp"

namespace zmtp {
namespace {

void write_whole_line(int fd, std::string line) {
  ignore_broken_pipes();
  if (line.empty() || line.back() != '\n') line += '\n';
  ssize_t written;
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  // Any failure drops the line: there is nobody left to tell.
}

}  // namespace

void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string format_log_line(std::string_view message, std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[32];
  const auto size = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, size);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void log_line(std::string_view message) {
  write_whole_line(STDERR_FILENO, format_log_line(message, std::time(nullptr)));
}

void print_line(std::string_view text) {
  write_whole_line(STDOUT_FILENO, std::string(text));
}

void diagnostic_line(std::string_view message) {
  write_whole_line(STDERR_FILENO, std::string(kPrefix).append(message));
}

}  // namespace zmtp
