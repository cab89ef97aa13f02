#include "zmtp/receive_queue.hpp"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace zmtp {

bool ReceiveQueue::try_push(Item& item) {
  if (closed_) return true;  // nobody will receive it: done with it
  if (items_.size() >= kCapacity || !waiters_.empty()) return false;
  items_.push_back(std::move(item));
  return true;
}

asio::awaitable<void> ReceiveQueue::push(Item item) {
  if (try_push(item)) co_return;
  // In line, with the way to resume this reader that pop() uses once it has
  // moved the item in.
  auto wait_in_line = [this, &item](auto resume) {
    auto waiting = std::make_shared<decltype(resume)>(std::move(resume));
    waiters_.push_back({std::move(item), [waiting] { asio::post(std::move(*waiting)); }});
  };
  // Named, not a temporary inside co_await: GCC 12 may destroy those twice.
  auto entered = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(wait_in_line,
                                                                              asio::use_awaitable);
  co_await std::move(entered);
}

Result<Message> ReceiveQueue::pop() {
  if (closed_ || items_.empty()) return errors::closed_connection();
  Item item = std::move(items_.front());
  items_.pop_front();
  // The oldest waiting reader gets the room at once and goes on reading at
  // the loop's next turn.
  if (!waiters_.empty()) {
    items_.push_back(std::move(waiters_.front().item));
    auto resume = std::move(waiters_.front().resume);
    waiters_.pop_front();
    resume();
  }
  if (item.failure) return std::move(*item.failure);
  return std::move(item.message);
}

void ReceiveQueue::close() {
  closed_ = true;
  items_.clear();
  for (auto& waiter : std::exchange(waiters_, {})) waiter.resume();
}

}  // namespace zmtp
