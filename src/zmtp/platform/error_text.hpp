// The operating system's own wording for its errors, as UTF-8.
#pragma once

#include <string>
#include <system_error>

namespace zmtp::platform {

// The system's message for `ec` (its category's message where the error is
// not the system's). Where the system has no text for a code, the code and
// its short name: "error 10048 (WSAEADDRINUSE)".
std::string system_error_text(const std::error_code& ec);

}  // namespace zmtp::platform
