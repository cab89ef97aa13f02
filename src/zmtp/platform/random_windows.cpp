// Random bytes from BCryptGenRandom with the system's preferred generator.
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <cstdio>
#include <string>

#include "zmtp/platform/random.hpp"

namespace zmtp::platform {

Status fill_random(std::span<std::uint8_t> bytes) {
  const NTSTATUS status = ::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) {
    char text[48];
    std::snprintf(text, sizeof text, "BCryptGenRandom: NTSTATUS 0x%08lX",
                  static_cast<unsigned long>(status));
    return Error(Error::Kind::failure, text);
  }
  return {};
}

}  // namespace zmtp::platform
