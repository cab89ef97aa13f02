/*
 * Manages the shared block behind a stream: bytes from begin_ to end_ are unread, and bytes that a
 * held message may still refer to are never moved or overwritten, which block_.unique() decides.
 */
#include "zmtp/codec/read_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace zmtp {

void ReadBuffer::own(std::size_t size) {
  const std::size_t unread = end_ - begin_;
  if (block_.unique() && capacity_ == size) {
    if (begin_ > 0) std::memmove(data_, data_ + begin_, unread);
  } else {
    std::uint8_t* data = nullptr;
    WireRef block = WireMessage::buffer(size, data);
    // Copied before block_ is replaced, as that may free the old bytes.
    if (unread > 0) std::memcpy(data, data_ + begin_, unread);
    block_ = std::move(block);
    data_ = data;
    capacity_ = size;
  }
  begin_ = 0;
  end_ = unread;
}

std::span<std::uint8_t> ReadBuffer::room_for_read() {
  if (!block_) {
    own(capacity_);
  } else if (block_.unique()) {
    // Drops whatever is unread, so the caller must have decoded everything first.
    begin_ = end_ = 0;
  } else {
    // What was read before is still held somewhere: the next read goes
    // after it, into a fresh buffer once less than a quarter is left.
    begin_ = end_;
    if (capacity_ - end_ < capacity_ / 4) own(capacity_);
  }
  return {data_ + end_, capacity_ - end_};
}

std::span<std::uint8_t> ReadBuffer::room_after_buffered() {
  if (begin_ > 0 || !block_.unique()) own(capacity_);
  return {data_ + end_, capacity_ - end_};
}

bool ReadBuffer::next_piecewise(std::span<const std::uint8_t> input, Message& into) {
  // Consumed bytes count even when no message completes, because the decoder keeps the partial
  // one.
  begin_ += decoder_.feed_pieces(input);
  if (decoder_.state() == MessageDecoder::State::complete) {
    into = decoder_.take_message();
    return true;
  }
  if (decoder_.state() == MessageDecoder::State::failed) failure_ = decoder_.error();
  return false;
}

void ReadBuffer::resize(std::size_t size) {
  own(std::max(size, end_ - begin_));
}

}  // namespace zmtp
