// Error texts on POSIX systems: strerror's wording, which is what Asio's
// categories already give.
#include "zmtp/platform/error_text.hpp"

namespace zmtp::platform {

std::string system_error_text(const std::error_code& ec) {
  return ec.message();
}

}  // namespace zmtp::platform
