#include "zmtp/log/console.hpp"

#include <unicode/ustring.h>

#include "zmtp/codec/error.hpp"
#include "zmtp/platform/console.hpp"
#include "zmtp/platform/service.hpp"

namespace zmtp {
namespace {

using platform::EventLevel;

// As a service each line is an event; the banner only says that the service
// is up, a line of the loop or of a peer is a warning, a fatal line an error.
void write_whole_line(platform::Stream stream, std::string line, EventLevel level) {
  if (platform::is_service()) {
    platform::record_event(level, event_log_text(line));
    return;
  }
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
  const auto size = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, size);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void log_line(std::string_view message) {
  write_whole_line(platform::Stream::err, format_log_line(message, std::time(nullptr)),
                   EventLevel::warning);
}

void print_line(std::string_view text) {
  write_whole_line(platform::Stream::out, std::string(text), EventLevel::information);
}

void diagnostic_line(std::string_view message) {
  write_whole_line(platform::Stream::err, std::string(kPrefix).append(message),
                   EventLevel::warning);
}

void fatal_line(std::string_view message) {
  write_whole_line(platform::Stream::err, format_log_line(message, std::time(nullptr)),
                   EventLevel::error);
  platform::exit_failed();
}

std::u16string event_log_text(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::u16string text;
  if (!line.empty()) {
    // UTF-16 never needs more code units than UTF-8 has bytes.
    text.resize(line.size());
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(text.data(), static_cast<int32_t>(text.size()), &length, line.data(),
                         static_cast<int32_t>(line.size()), 0xFFFD, nullptr, &status);
    text.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
  }
  for (char16_t& unit : text) {
    if (unit == u'\0') unit = u'\uFFFD';
  }
  if (text.size() > kEventTextLimit) {
    std::size_t keep = kEventTextLimit - 1;
    // A high surrogate at the cut would lose its partner.
    if (text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;
    text.resize(keep);
    text += u'\u2026';
  }
  return text;
}

}  // namespace zmtp
