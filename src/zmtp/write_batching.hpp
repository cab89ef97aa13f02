// Writes that follow one another closely leave together. While a reader on
// the I/O thread still holds input it has received and not yet handed on (a
// burst from a publisher, handed to the receiver ten messages at a time), the
// deliveries of that input are about to follow; a connection then waits with
// a short write until a reader has handed on all it held, or until it has a
// full gather write. A burst thus costs its subscribers a few large writes
// instead of one system call, and one wake-up of the peer, per few messages.
// Input that arrives alone is written at once. Everything here belongs to the
// I/O thread.
#pragma once

#include <functional>

namespace zmtp {

// One reader's share in holding input back.
class InputHold {
 public:
  // The reader has further input at hand.
  void hold();
  // The reader waits for the network, or stops.
  void release();

 private:
  bool holding_ = false;
};

// Whether some reader holds input at the moment.
bool input_held();
// Posts `flush` once a reader lets go of its input; at once if none holds any.
void flush_after_input(std::function<void()> flush);

}  // namespace zmtp
