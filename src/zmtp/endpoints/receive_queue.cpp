/*
 * Takes items out of the ring oldest first; close() empties it, and pop() then gives only an
 * error.
 */
#include "zmtp/endpoints/receive_queue.hpp"

#include <utility>

namespace zmtp {

Result<Message> ReceiveQueue::pop() {
  if (closed_ || count_ == 0) return errors::closed_connection();
  Item item = std::move(items_[head_]);
  // A moved-from optional still counts as engaged, so the slot is reset.
  items_[head_] = Item{};
  head_ = (head_ + 1) % kCapacity;
  --count_;
  if (item.failure) return std::move(*item.failure);
  return std::move(item.message);
}

void ReceiveQueue::close() {
  closed_ = true;
  for (std::size_t i = 0; i < count_; ++i) items_[(head_ + i) % kCapacity] = Item{};
  count_ = 0;
}

}  // namespace zmtp
