#include "zmtp/receive_queue.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace zmtp {

void ReceiveQueue::put(Item&& item) {
  items_[(head_ + count_++) % kCapacity] = std::move(item);
}

bool ReceiveQueue::try_push(Item& item) {
  if (closed_) return true;  // nobody will receive it: done with it
  if (count_ >= kCapacity || !waiters_.empty()) return false;
  put(std::move(item));
  return true;
}

asio::awaitable<void> ReceiveQueue::push(Item item) {
  if (try_push(item)) co_return;
  // In line; pop() moves the item in and wakes this reader, which goes on
  // reading at the loop's next turn.
  asio::steady_timer wake(co_await asio::this_coro::executor);
  wake.expires_at(asio::steady_timer::time_point::max());
  waiters_.push_back({&item, &wake});
  (void)co_await wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

Result<Message> ReceiveQueue::pop() {
  if (closed_ || count_ == 0) return errors::closed_connection();
  Item item = std::move(items_[head_]);
  items_[head_] = Item{};
  head_ = (head_ + 1) % kCapacity;
  --count_;
  // The oldest waiting reader gets the room at once.
  if (!waiters_.empty()) {
    const Waiter waiter = waiters_.front();
    waiters_.erase(waiters_.begin());
    put(std::move(*waiter.item));
    waiter.wake->cancel();
  }
  if (item.failure) return std::move(*item.failure);
  return std::move(item.message);
}

void ReceiveQueue::close() {
  closed_ = true;
  for (std::size_t i = 0; i < count_; ++i) items_[(head_ + i) % kCapacity] = Item{};
  count_ = 0;
  for (const auto& waiter : std::exchange(waiters_, {})) waiter.wake->cancel();
}

}  // namespace zmtp
