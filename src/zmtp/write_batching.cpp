#include "zmtp/write_batching.hpp"

#include <asio/post.hpp>
#include <utility>

namespace zmtp {

void WriteBatching::release() {
  --holders_;
  // What waited goes out now, even while another reader still holds input:
  // with several busy publishers the readers may never all let go at once.
  for (auto& flush : std::exchange(waiting_flushes_, {})) asio::post(io_, std::move(flush));
}

void WriteBatching::flush_after_input(std::function<void()> flush) {
  if (holders_ > 0)
    waiting_flushes_.push_back(std::move(flush));
  else
    asio::post(io_, std::move(flush));
}

}  // namespace zmtp
