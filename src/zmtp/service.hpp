// Running as a service where the system has a service manager to offer
// itself to (Windows); elsewhere, and when started from a console, the
// program runs as the console program. See platform/service.hpp.
#pragma once

#include "zmtp/platform/service.hpp"

namespace zmtp {

using platform::report_running;
using platform::run_as_service_or_console;

}  // namespace zmtp
