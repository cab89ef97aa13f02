// POSIX systems have no service control manager here: a service is a console
// program that systemd (or another supervisor) starts, so every call leaves
// the console program as it is.
#include <cstdlib>

#include "zmtp/platform/service.hpp"

namespace zmtp::platform {

int run_as_service_or_console(int (*program)()) {
  return program();
}

bool is_service() {
  return false;
}

void report_running() {}

void record_event(EventLevel, std::u16string_view) {}

void exit_failed() {
  std::_Exit(1);
}

}  // namespace zmtp::platform
