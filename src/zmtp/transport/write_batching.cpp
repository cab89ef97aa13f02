#include "zmtp/transport/write_batching.hpp"

#include <utility>

namespace zmtp {

void WriteBatching::release() {
  --holders_;
  // What waited goes out now, even while another reader still holds input:
  // with several busy publishers the readers may never all let go at once.
  if (waiting_.empty()) return;
  for (auto& writer : waiting_) due_.push_back(std::move(writer));
  waiting_.clear();
  schedule();
}

void WriteBatching::flush_after_input(std::shared_ptr<HeldWrite> writer) {
  if (holders_ > 0) {
    waiting_.push_back(std::move(writer));
    return;
  }
  due_.push_back(std::move(writer));
  schedule();
}

void WriteBatching::schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  post_in_room(io_, room_, [this] { write_due(); });
}

void WriteBatching::write_due() {
  scheduled_ = false;
  // A writer may become due again while the others write: it waits for the
  // next post.
  writing_.swap(due_);
  for (auto& writer : writing_) writer->write_held();
  writing_.clear();
}

}  // namespace zmtp
