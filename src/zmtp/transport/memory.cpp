#include "zmtp/transport/memory.hpp"

#include <asio/steady_timer.hpp>
#include <chrono>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zmtp {
namespace {

// Long enough for the write queues of dropped connections to be let go.
constexpr std::chrono::seconds kReleaseDelay{1};

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace

void release_free_memory_soon(const asio::any_io_executor& loop) {
  static asio::steady_timer timer(loop);
  static bool pending = false;
  if (pending) return;
  pending = true;
  timer.expires_after(kReleaseDelay);
  timer.async_wait([](const std::error_code&) {
    pending = false;
    release_free_memory();
  });
}

}  // namespace zmtp
