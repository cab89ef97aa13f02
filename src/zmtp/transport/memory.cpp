#include "zmtp/transport/memory.hpp"

#include <asio/steady_timer.hpp>
#include <chrono>

#include "zmtp/codec/message_pool.hpp"
#include "zmtp/platform/pages.hpp"

namespace zmtp {
namespace {

// Long enough for the write queues of dropped connections to be let go.
constexpr std::chrono::seconds kReleaseDelay{1};

void release_free_memory() {
  // The pool's lists first, so that the heap has them back to return.
  message_pool::release_retained();
  platform::release_free_heap();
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
