// Running as a Windows service. With no console to write to, a service
// reports its state to the service control manager and records its lines in
// the Event Log. A program started any other way (from a console, by a
// script, on POSIX systems always) runs as the console program, unchanged.
#pragma once

#include <string_view>

namespace zmtp::platform {

enum class EventLevel { information, warning, error };

// Offers the process to the service control manager, which then runs
// `program` on a thread of its own as the service; a process the manager did
// not start runs `program` here, on this thread. Returns what it returns (the
// bridge's never does).
int run_as_service_or_console(int (*program)());

// Whether this process is the service: its lines go to the Event Log.
bool is_service();

// The service's ports are bound: it is running.
void report_running();

// One line in the Event Log, as UTF-16 text (see event_log_text).
void record_event(EventLevel level, std::u16string_view text);

// Ends the process at once with status 1, after its fatal line. A service is
// first reported stopped with the service-specific exit code 1.
[[noreturn]] void exit_failed();

}  // namespace zmtp::platform
