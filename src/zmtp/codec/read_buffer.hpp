// A connection's read side, without its socket: the buffer its stream is
// read into and the decoder that finds the messages in it. A message found
// whole is a slice of the buffer (message.hpp), so while any of them is
// still held somewhere the next read goes after what they hold, or into a
// fresh buffer once less than a quarter of this one is left: a sparse stream
// fills one buffer with consecutive messages instead of pinning a buffer per
// message. A message that spans two reads is assembled by the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "zmtp/codec/error.hpp"
#include "zmtp/codec/frame.hpp"
#include "zmtp/codec/message.hpp"

namespace zmtp {

class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t size) { own(size); }

  // Where the next read goes, once everything buffered before has been
  // decoded; filled() counts what it took.
  std::span<std::uint8_t> room_for_read();
  void filled(std::size_t size) noexcept { end_ += size; }

  // The next message, into `into`, if it is whole in the buffer; false if
  // none is (failure() then tells whether the stream was found broken).
  bool next_message(Message& into) {
    if (failure_ || begin_ == end_) return false;
    const std::span input(data_ + begin_, end_ - begin_);
    if (const std::size_t used = decoder_.feed_whole(input, block_, into)) {
      begin_ += used;
      return true;
    }
    return next_piecewise(input, into);
  }
  bool has_input() const noexcept { return begin_ < end_; }
  const std::optional<Error>& failure() const noexcept { return failure_; }
  // What the stream ending now stands for: "EOF" where a piece of a frame
  // was due to begin, "unexpected EOF" inside one.
  Error end_of_stream() const { return decoder_.end_of_stream(); }

  // The first `size` bytes of the stream, read before any message (the
  // greeting): buffered() shows what is there, room_after_buffered() where
  // more goes, take() hands `size` bytes on.
  std::span<const std::uint8_t> buffered() const noexcept {
    return {data_ + begin_, end_ - begin_};
  }
  std::span<std::uint8_t> room_after_buffered();
  std::span<const std::uint8_t> take(std::size_t size) noexcept {
    const std::span<const std::uint8_t> taken(data_ + begin_, size);
    begin_ += size;
    return taken;
  }

  // See MessageDecoder.
  void drop_non_subscriptions_beyond(std::size_t limit) noexcept {
    decoder_.drop_non_subscriptions_beyond(limit);
  }
  void limit_message_size(std::size_t limit) noexcept { decoder_.limit_kept_size(limit); }
  // Makes the buffer `size` bytes (or what it holds unread, if more),
  // keeping what it holds.
  void resize(std::size_t size);
  // Lets go of the buffer once everything in it has been decoded (a message
  // part-way is the decoder's): a reader that waits for input holds none,
  // and room_for_read() takes one of the same size again.
  void let_go_if_decoded() noexcept {
    if (begin_ < end_) return;
    block_ = WireRef();
    data_ = nullptr;
    begin_ = end_ = 0;
  }
  bool holds_buffer() const noexcept { return data_ != nullptr; }

 private:
  // next_message() for a message not all in `input`, the rest of the
  // buffer, or one that is near a bound.
  bool next_piecewise(std::span<const std::uint8_t> input, Message& into);
  // Makes the buffer one of `size` bytes that nothing else refers to,
  // holding at its start what was read and not yet decoded.
  void own(std::size_t size);

  WireRef block_;
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  MessageDecoder decoder_;
  std::optional<Error> failure_;
};

}  // namespace zmtp
