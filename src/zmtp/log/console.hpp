// The process console. Each line goes out in one write so that lines from
// the bridge and from the endpoints never mix; a line that cannot be written
// (closed descriptor, pipe nobody reads) is dropped and the process goes on.
// How a line reaches the system is in platform/console.hpp. A Windows
// service has no console: there each line is an event in the Event Log
// (platform/service.hpp), at the level its kind gives it.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace zmtp {

// "YYYY/MM/DD HH:MM:SS message\n" in local time, on standard error.
void log_line(std::string_view message);
// The same line for a given moment; what log_line writes.
std::string format_log_line(std::string_view message, std::time_t when);
// The text and a line feed on standard output.
void print_line(std::string_view text);
// The messaging layer's own line: prefix, message, line feed, on standard error.
void diagnostic_line(std::string_view message);
// A fatal log line, then the process ends at once with status 1. As a
// service the line is an error event and the service stops with its
// service-specific exit code 1.
[[noreturn]] void fatal_line(std::string_view message);

// The Event Log holds strings of at most this many UTF-16 code units.
inline constexpr std::size_t kEventTextLimit = 31839;
// A console line as the text of an event: UTF-16 from UTF-8, without its
// line feed, each invalid byte sequence and each NUL (which would end the
// event's string early) as U+FFFD, and a line longer than kEventTextLimit
// cut to it with U+2026 at the end, never between the two halves of a
// surrogate pair.
std::u16string event_log_text(std::string_view line);

// Writes to a pipe whose reader is gone must fail rather than end the
// process, and no line end is translated; called before the first write of
// any kind.
void ignore_broken_pipes();

}  // namespace zmtp
