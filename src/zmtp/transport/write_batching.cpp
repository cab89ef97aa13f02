#include "zmtp/transport/write_batching.hpp"

#include <asio/post.hpp>
#include <utility>

namespace zmtp {

void WriteBatching::release() {
  --holders_;
  // What waited goes out now, even while another reader still holds input:
  // with several busy publishers the readers may never all let go at once.
  for (auto& writer : waiting_)
    asio::post(io_, [writer = std::move(writer)] { writer->write_held(); });
  waiting_.clear();
}

void WriteBatching::flush_after_input(std::shared_ptr<HeldWrite> writer) {
  if (holders_ > 0)
    waiting_.push_back(std::move(writer));
  else
    asio::post(io_, [writer = std::move(writer)] { writer->write_held(); });
}

}  // namespace zmtp
