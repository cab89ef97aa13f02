#include "zmtp/receive_queue.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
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
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  bool wake_receiver = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return;
    if (items_.size() < kCapacity && waiters_.empty()) {
      items_.push_back(std::move(item));
      wake_receiver = std::exchange(receiver_waiting_, false);
    } else {
      waiter = std::make_shared<Waiter>(std::move(item), executor);
      waiter->wake.expires_at(asio::steady_timer::time_point::max());
      waiters_.push_back(waiter);
    }
  }
  if (wake_receiver) ready_.notify_one();
  // pop() moves our item into the queue, then cancels this wait.
  if (waiter) co_await waiter->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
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
  // The oldest waiting reader gets the room at once, and is woken at once:
  // it goes on reading while the receiver takes the rest.
  std::shared_ptr<Waiter> admitted;
  if (!waiters_.empty()) {
    admitted = std::move(waiters_.front());
    waiters_.pop_front();
    items_.push_back(std::move(admitted->item));
  }
  lock.unlock();
  if (admitted) wake(admitted);
  if (item.failure) return std::move(*item.failure);
  return std::move(item.message);
}

void ReceiveQueue::wake(const std::shared_ptr<Waiter>& waiter) {
  // The timer belongs to the I/O thread: cancel it there.
  asio::post(waiter->wake.get_executor(), [waiter] { waiter->wake.cancel(); });
}

void ReceiveQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  items_.clear();
  for (auto& waiter : waiters_) wake(waiter);
  waiters_.clear();
  ready_.notify_all();
}

}  // namespace zmtp
