// Where the publishers' readers meet the receiver: a FIFO of at most ten
// items shared by all publishers of a SUB endpoint. A reader whose item does
// not fit suspends (its coroutine, never the thread) and gets in when a
// receive makes room, in the order in which readers began to wait; while it
// waits it reads nothing more, so TCP holds its publisher back. Each item is a
// whole message or the failure that ended one connection, so frames of
// different publishers never mix. Everything here runs on the event loop's
// thread.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <optional>
#include <vector>

#include "zmtp/codec/error.hpp"
#include "zmtp/codec/message.hpp"
#include "zmtp/transport/operation_room.hpp"

namespace zmtp {

class ReceiveQueue {
 public:
  static constexpr std::size_t kCapacity = 10;

  // The readers are resumed on `context`, the loop they run on.
  explicit ReceiveQueue(asio::io_context& context) : context_(context) {}

  struct Item {
    Message message;
    std::optional<Error> failure;
  };

  // Where a waiting reader's next item comes from without resuming it: the
  // next message it has whole at hand, if any. A reader that waits in line
  // with more whole messages in its buffer is not resumed each time its
  // item goes in; it stays in line, at the back, with the next one, and is
  // resumed once it has none at hand. Handing on a buffer's burst then costs
  // no turn of the event loop per ten messages.
  struct Refill {
    bool (*next)(void* source, Item& item);
    void* source;
  };

  // Puts the item in if there is room and nobody waits before it, without
  // suspending; false (and the item untouched) otherwise.
  bool try_push(Item& item);
  // Returns once the item is in the queue, and with it every item that
  // `refill` gave meanwhile.
  asio::awaitable<void> push(Item item, Refill refill = {});

  // Whether receive() has something to return at once.
  bool ready() const noexcept { return count_ > 0 || closed_; }
  // The oldest item, once ready(): "read/write on closed connection" after
  // close(). Lets the oldest waiting reader in and resumes it.
  Result<Message> pop();
  // Makes pop() fail from now on; the waiting readers are resumed and their
  // items dropped.
  void close();

 private:
  // A reader waiting in line: its item, the handler that resumes it and the
  // room for the loop's operation that runs that handler, all kept in the
  // reader's own coroutine frame, so that waiting and resuming allocate
  // nothing. close() resumes every one, so none is left at destruction.
  struct Parked {
    alignas(std::max_align_t) unsigned char handler[128];
    OperationRoom<128> operation;
    void (*resume)(Parked& parked, asio::io_context& context) = nullptr;
  };
  struct Waiter {
    Item* item;
    Parked* parked;
    Refill refill;
  };
  void put(Item&& item);

  asio::io_context& context_;
  // The items: a ring of kCapacity, oldest at `head_`.
  std::array<Item, kCapacity> items_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::vector<Waiter> waiters_;  // a few, one per publisher at most
  bool closed_ = false;
};

}  // namespace zmtp
