// Writes that follow one another closely leave together. While a reader
// still holds input it has received and not yet handed on (a burst from a
// publisher, handed to the receiver ten messages at a time), the deliveries
// of that input are about to follow; a connection then waits with a short
// write until a reader has handed on all it held, or until it has a full
// gather write. A burst thus costs its subscribers a few large writes instead
// of one system call, and one wake-up of the peer, per few messages. Input
// that arrives alone is written at once. The event loop owns the one
// WriteBatching of the process.
#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <vector>

#include "zmtp/transport/operation_room.hpp"

namespace zmtp {

// A writer with a short write held back.
class HeldWrite {
 public:
  virtual ~HeldWrite() = default;
  virtual void write_held() = 0;
};

class WriteBatching {
 public:
  // Room for the one post in flight, kept by the owner of `io`, so that it
  // lasts as long as the operations queued in `io`.
  using Room = OperationRoom<128>;
  WriteBatching(asio::io_context& io, Room& room) : io_(io), room_(room) {}

  // Whether some reader holds input at the moment.
  bool input_held() const noexcept { return holders_ > 0; }
  // Lets `writer` write once a reader lets go of its input (at the loop's
  // next turn); at once if none holds any.
  void flush_after_input(std::shared_ptr<HeldWrite> writer);

 private:
  friend class InputHold;
  void hold() noexcept { ++holders_; }
  void release();
  // Writes every writer that is due, at the loop's next turn: one post for
  // them all, its operation in `room_`, so that a fan-out to many
  // subscribers costs no allocation.
  void schedule();
  void write_due();

  asio::io_context& io_;
  int holders_ = 0;
  std::vector<std::shared_ptr<HeldWrite>> waiting_;
  std::vector<std::shared_ptr<HeldWrite>> due_;
  std::vector<std::shared_ptr<HeldWrite>> writing_;
  bool scheduled_ = false;
  Room& room_;
};

// One reader's share in holding input back.
class InputHold {
 public:
  explicit InputHold(WriteBatching& batching) : batching_(batching) {}
  InputHold(const InputHold&) = delete;
  InputHold& operator=(const InputHold&) = delete;

  // The reader has further input at hand.
  void hold() {
    if (!holding_) batching_.hold();
    holding_ = true;
  }
  // The reader waits for the network, or stops.
  void release() {
    if (holding_) batching_.release();
    holding_ = false;
  }

 private:
  WriteBatching& batching_;
  bool holding_ = false;
};

}  // namespace zmtp
