/*
 * Builds each console line whole, line feed included, and hands it to the platform layer in a
 * single write_line call.
 */
#include "zmtp/console.hpp"

#include "zmtp/codec/error.hpp"
#include "zmtp/platform/console.hpp"

namespace zmtp {
namespace {

void write_whole_line(platform::Stream stream, std::string line) {
  ignore_broken_pipes();
  if (line.empty() || line.back() != '\n') line += '\n';
  platform::write_line(stream, line);
}

}  // namespace

void ignore_broken_pipes() {
  platform::prepare_console();
}

std::string format_log_line(std::string_view message, std::time_t when) {
  const std::tm local = platform::local_time(when);
  char stamp[32];
  // For a four-digit year the stamp is 20 characters, trailing space included, so it fits the 32
  // bytes; `size` leaves out the terminator. An empty message still yields the stamp and a line
  // feed.
  const auto size = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, size);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void log_line(std::string_view message) {
  write_whole_line(platform::Stream::err, format_log_line(message, std::time(nullptr)));
}

void print_line(std::string_view text) {
  write_whole_line(platform::Stream::out, std::string(text));
}

void diagnostic_line(std::string_view message) {
  write_whole_line(platform::Stream::err, std::string(kPrefix).append(message));
}

}  // namespace zmtp
