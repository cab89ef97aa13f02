// The process console. Each line goes out in one write so that lines from
// the bridge and from the endpoints never mix; a line that cannot be written
// (closed descriptor, pipe nobody reads) is dropped and the process goes on.
// How a line reaches the system is in platform/console.hpp.
#pragma once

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

// Writes to a pipe whose reader is gone must fail rather than end the
// process, and no line end is translated; called before the first write of
// any kind.
void ignore_broken_pipes();

}  // namespace zmtp
