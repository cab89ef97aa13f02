// The hand-off from the I/O thread to the thread that receives: a FIFO of at
// most ten items shared by all publishers of a SUB endpoint. A reader whose
// item does not fit suspends its coroutine (never the I/O thread) and gets
// in when a receive makes room, in the order in which readers began to wait.
// Each item is a whole message or the failure that ended one connection, so
// frames of different publishers never mix.
#pragma once

#include <asio/awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "zmtp/codec/error.hpp"
#include "zmtp/codec/message.hpp"

namespace zmtp {

class ReceiveQueue {
 public:
  static constexpr std::size_t kCapacity = 10;

  struct Item {
    Message message;
    std::optional<Error> failure;
  };

  // I/O thread: puts the item in if there is room and nobody waits before
  // it, without suspending; false (and the item untouched) otherwise.
  // With `more_follows` the receiver is not woken yet (unless the queue is
  // now full): the pusher has further items at hand and wakes it once, with
  // wake_receiver(), when it stops pushing.
  bool try_push(Item& item, bool more_follows = false);
  // I/O thread: wakes a receiver that sleeps while items wait for it.
  void wake_receiver();
  // I/O thread: returns once the item is in the queue.
  asio::awaitable<void> push(Item item);
  // Receiving thread: blocks until an item is there, or the queue is closed.
  Result<Message> pop();
  // Wakes a blocked pop with "read/write on closed connection"; drops waiters.
  void close();

 private:
  // A reader waiting in line: its item, and how to resume it on its own
  // thread once the item is in.
  struct Waiter {
    Item item;
    std::function<void()> resume;
  };

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> items_;
  std::deque<Waiter> waiters_;
  bool receiver_waiting_ = false;
  bool closed_ = false;
};

}  // namespace zmtp
