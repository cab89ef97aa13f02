// Random bytes from getrandom(2), which blocks only until the kernel's pool
// is first seeded.
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "zmtp/platform/random.hpp"

namespace zmtp::platform {

Status fill_random(std::span<std::uint8_t> bytes) {
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + have, bytes.size() - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error(Error::Kind::failure, std::string("getrandom: ") + std::strerror(errno));
    }
    have += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace zmtp::platform
