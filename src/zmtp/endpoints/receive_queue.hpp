// Where the publishers' readers meet the receiver: a FIFO of at most ten
// items shared by all publishers of a SUB endpoint. Each item is a whole
// message or the failure that ended one connection, so frames of different
// publishers never mix. The readers fill it in the first step of the turn
// of the loop, as far as there is room (sub_endpoint.cpp); while it is
// full, what they have read waits in their buffers and they read nothing
// more, so TCP holds their publishers back.
#pragma once

#include <array>
#include <cstddef>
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

  bool full() const noexcept { return count_ >= kCapacity || closed_; }
  // Whether receive() has something to return at once.
  bool ready() const noexcept { return count_ > 0 || closed_; }
  // Only while not full().
  void push(Item item) { items_[(head_ + count_++) % kCapacity] = std::move(item); }
  // The oldest item, once ready(): "read/write on closed connection" after
  // close().
  Result<Message> pop();
  // Makes pop() fail from now on; what was queued is dropped.
  void close();

 private:
  // The items: a ring of kCapacity, oldest at `head_`.
  std::array<Item, kCapacity> items_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
};

}  // namespace zmtp
