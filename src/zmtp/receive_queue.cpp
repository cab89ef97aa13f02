#include "zmtp/receive_queue.hpp"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace zmtp {

bool ReceiveQueue::try_push(Item& item, bool more_follows) {
  bool wake_receiver = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return true;  // nobody will receive it: done with it
    if (items_.size() >= kCapacity || !waiters_.empty()) return false;
    items_.push_back(std::move(item));
    // Only a receiver that is actually asleep needs the system call.
    if (!more_follows || items_.size() >= kCapacity)
      wake_receiver = std::exchange(receiver_waiting_, false);
  }
  // Outside the lock, so that the receiver does not wake into a held mutex.
  if (wake_receiver) ready_.notify_one();
  return true;
}

asio::awaitable<void> ReceiveQueue::push(Item item) {
  // Under one lock: in at once if there is room and nobody waits before us,
  // else in line, with the way to resume this reader that pop() uses once
  // it has moved the item in.
  auto enter = [this, &item](auto resume) {
    bool wake_receiver = false;
    {
      std::lock_guard lock(mutex_);
      if (!closed_ && (items_.size() >= kCapacity || !waiters_.empty())) {
        auto waiting = std::make_shared<decltype(resume)>(std::move(resume));
        waiters_.push_back({std::move(item), [waiting] { asio::post(std::move(*waiting)); }});
        return;
      }
      if (!closed_) {
        items_.push_back(std::move(item));
        wake_receiver = std::exchange(receiver_waiting_, false);
      }
    }
    if (wake_receiver) ready_.notify_one();
    asio::post(std::move(resume));
  };
  // Named, not a temporary inside co_await: GCC 12 may destroy those twice.
  auto entered =
      asio::async_initiate<const asio::use_awaitable_t<>&, void()>(enter, asio::use_awaitable);
  co_await std::move(entered);
}

void ReceiveQueue::wake_receiver() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) wake = std::exchange(receiver_waiting_, false);
  }
  if (wake) ready_.notify_one();
}

Result<Message> ReceiveQueue::pop() {
  std::unique_lock lock(mutex_);
  while (items_.empty() && !closed_) {
    receiver_waiting_ = true;
    ready_.wait(lock);
  }
  receiver_waiting_ = false;
  if (items_.empty()) return errors::closed_connection();
  Item item = std::move(items_.front());
  items_.pop_front();
  // The oldest waiting reader gets the room at once, and is resumed at once:
  // it goes on reading while the receiver takes the rest.
  std::function<void()> resume_admitted;
  if (!waiters_.empty()) {
    items_.push_back(std::move(waiters_.front().item));
    resume_admitted = std::move(waiters_.front().resume);
    waiters_.pop_front();
  }
  lock.unlock();
  if (resume_admitted) resume_admitted();
  if (item.failure) return std::move(*item.failure);
  return std::move(item.message);
}

void ReceiveQueue::close() {
  std::deque<Waiter> waiting;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
    waiting.swap(waiters_);
  }
  ready_.notify_all();
  for (auto& waiter : waiting) waiter.resume();
}

}  // namespace zmtp
