// The process console as the operating system offers it. Lines are UTF-8
// with a single line feed; each goes out in one call so that lines from the
// bridge and from the endpoints never mix, and a line that cannot be written
// is dropped. Nothing here handles an interrupt, console-close, log-off or
// shutdown: the system's default action ends the process at once.
#pragma once

#include <ctime>
#include <string_view>

namespace zmtp::platform {

enum class Stream { out, err };

// Done once, before the first line: writes to a pipe whose reader is gone
// fail rather than end the process, and no line end is translated.
void prepare_console();

// Writes a whole line, which ends in a line feed. On an interactive console
// the text is handed over as characters, whatever the console's code page;
// anywhere else the bytes go out unchanged.
void write_line(Stream stream, std::string_view line);

// `when` in the local time zone.
std::tm local_time(std::time_t when);

}  // namespace zmtp::platform
