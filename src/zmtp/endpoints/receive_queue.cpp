#include "zmtp/endpoints/receive_queue.hpp"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <new>
#include <utility>

#include "zmtp/transport/operation_room.hpp"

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

asio::awaitable<void> ReceiveQueue::push(Item item, Refill refill) {
  if (try_push(item)) co_return;
  // In line; pop() moves the item in and either takes the next one from
  // `refill` (the reader stays in line) or resumes this reader, which goes
  // on reading at the loop's next turn. (Resuming it inside pop(), outside
  // the loop's run, would cost Asio's per-thread recycling of its operations.)
  Parked parked;
  auto wait_in_line = [this, &item, &parked, refill](auto resume) {
    using Resume = decltype(resume);
    static_assert(sizeof(Resume) <= sizeof parked.handler);
    new (parked.handler) Resume(std::move(resume));
    parked.resume = [](Parked& parked, asio::io_context& context) {
      auto* stored = reinterpret_cast<Resume*>(parked.handler);
      Resume moved(std::move(*stored));
      stored->~Resume();
      post_in_room(context, parked.operation, std::move(moved));
    };
    waiters_.push_back({&item, &parked, refill});
  };
  // Named, not a temporary inside co_await: GCC 12 may destroy those twice.
  auto entered = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(wait_in_line,
                                                                              asio::use_awaitable);
  co_await std::move(entered);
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
    if (waiter.refill.next && waiter.refill.next(waiter.refill.source, *waiter.item))
      waiters_.push_back(waiter);
    else
      waiter.parked->resume(*waiter.parked, context_);
  }
  if (item.failure) return std::move(*item.failure);
  return std::move(item.message);
}

void ReceiveQueue::close() {
  closed_ = true;
  for (std::size_t i = 0; i < count_; ++i) items_[(head_ + i) % kCapacity] = Item{};
  count_ = 0;
  for (const auto& waiter : std::exchange(waiters_, {}))
    waiter.parked->resume(*waiter.parked, context_);
}

}  // namespace zmtp
