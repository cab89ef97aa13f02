// Where the publishers' readers meet the receiver: a FIFO of at most ten
// items shared by all publishers of a SUB endpoint. A reader whose item does
// not fit suspends (its coroutine, never the thread) and gets in when a
// receive makes room, in the order in which readers began to wait; while it
// waits it reads nothing more, so TCP holds its publisher back. Each item is a
// whole message or the failure that ended one connection, so frames of
// different publishers never mix. Everything here runs on the event loop's
// thread.
#pragma once

#include <asio/awaitable.hpp>
#include <deque>
#include <functional>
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

  // Puts the item in if there is room and nobody waits before it, without
  // suspending; false (and the item untouched) otherwise.
  bool try_push(Item& item);
  // Returns once the item is in the queue.
  asio::awaitable<void> push(Item item);

  // Whether receive() has something to return at once.
  bool ready() const noexcept { return !items_.empty() || closed_; }
  // The oldest item, once ready(): "read/write on closed connection" after
  // close(). Lets the oldest waiting reader in and resumes it.
  Result<Message> pop();
  // Makes pop() fail from now on; the waiting readers are resumed and their
  // items dropped.
  void close();

 private:
  struct Waiter {
    Item item;
    std::function<void()> resume;
  };

  std::deque<Item> items_;
  std::deque<Waiter> waiters_;
  bool closed_ = false;
};

}  // namespace zmtp
