// A message is an ordered list of frames in its wire form: each frame's
// header (MORE on all but the last, COMMAND cleared, short size up to 255
// bytes, long from 256) followed by its body, in refcounted, immutable memory.
// That memory is a WireMessage: either the message's own block, or a block
// many messages lie in one after another, as a publisher's read buffer holds
// the messages of one read. A message read in that form is not copied at
// all: it is a slice of the buffer it was read into, and every subscriber of
// every endpoint writes the same bytes; consecutive slices of one buffer are
// written as one run. Blocks of ordinary sizes are reused
// (message_pool.hpp), so a steady stream of messages allocates nothing.
//
// The reference count is a plain integer: messages belong to the thread that
// drives the messaging layer, like everything else in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zmtp/codec/frame_header.hpp"

namespace zmtp {

class WireRef;

// Encoded bytes that connections share and write as they are: one message,
// or a buffer of several (frame_count() 0).
class WireMessage {
 public:
  // A new message of `size` bytes in one allocation; `fill` receives the
  // writable bytes and must write all of them, headers first, before the
  // message is shared.
  template <class Fill>
  static WireRef make(std::size_t size, std::size_t frame_count, bool command, Fill&& fill);
  // A copy of bytes that are already a message's wire form.
  static WireRef copy(std::span<const std::uint8_t> bytes, std::size_t frame_count, bool command);
  // A buffer of `size` bytes to read into, written through `bytes`: parts
  // not yet written may still be written while messages read before share
  // the parts they lie in.
  static WireRef buffer(std::size_t size, std::uint8_t*& bytes);

  std::span<const std::uint8_t> bytes() const noexcept { return {data(), size_}; }
  std::size_t frame_count() const noexcept { return frame_count_; }
  bool command() const noexcept { return command_; }  // some frame arrived with COMMAND

  WireMessage(const WireMessage&) = delete;
  WireMessage& operator=(const WireMessage&) = delete;

 private:
  friend class WireRef;
  friend class MessageDecoder;
  WireMessage(std::size_t size, std::size_t frame_count, bool command, std::uint8_t block) noexcept
      : block_(block), command_(command), size_(size), frame_count_(frame_count) {}
  static WireMessage* allocate(std::size_t size, std::size_t frame_count, bool command);
  // Makes the message at the start of `memory`, a block of the kind `block`
  // names (message_pool.hpp: from std::malloc, or from the page source and
  // shrunk to the message where the source can) that already holds its bytes
  // after the header; the message owns the block.
  static WireRef adopt(void* memory, std::uint8_t block, std::size_t size, std::size_t frame_count,
                       bool command);
  static void release(const WireMessage* message) noexcept;

  std::uint8_t* data() const noexcept {
    return reinterpret_cast<std::uint8_t*>(const_cast<WireMessage*>(this) + 1);
  }

  mutable std::uint32_t references_ = 0;
  std::uint8_t block_;  // the block's size class (message_pool.hpp)
  bool command_;
  std::size_t size_;
  std::size_t frame_count_;
};

// A counted reference to an immutable WireMessage.
class WireRef {
 public:
  WireRef() noexcept = default;
  WireRef(const WireRef& other) noexcept : message_(other.message_) { retain(); }
  WireRef(WireRef&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}
  WireRef& operator=(WireRef other) noexcept {
    std::swap(message_, other.message_);
    return *this;
  }
  ~WireRef() {
    if (message_ && --message_->references_ == 0) WireMessage::release(message_);
  }

  const WireMessage* get() const noexcept { return message_; }
  const WireMessage& operator*() const noexcept { return *message_; }
  const WireMessage* operator->() const noexcept { return message_; }
  explicit operator bool() const noexcept { return message_ != nullptr; }
  bool operator==(const WireRef&) const noexcept = default;
  // Whether this is the only reference.
  bool unique() const noexcept { return message_ && message_->references_ == 1; }

 private:
  friend class WireMessage;
  explicit WireRef(const WireMessage* message) noexcept : message_(message) { retain(); }
  void retain() const noexcept {
    if (message_) ++message_->references_;
  }

  const WireMessage* message_ = nullptr;
};

template <class Fill>
WireRef WireMessage::make(std::size_t size, std::size_t frame_count, bool command, Fill&& fill) {
  WireMessage* message = allocate(size, frame_count, command);
  WireRef ref(message);
  fill(std::span<std::uint8_t>(message->data(), size));
  return ref;
}

// The first message of `bytes`, whole messages in their wire form one after
// another: how many bytes it takes and the body of its first frame.
struct LeadingMessage {
  std::size_t size;
  std::string_view first_frame;
};
LeadingMessage leading_message(std::span<const std::uint8_t> bytes) noexcept;

class Message {
 public:
  Message() = default;
  // The whole of `wire`, a message's own block.
  explicit Message(WireRef wire) noexcept
      : data_(wire ? wire->bytes().data() : nullptr),
        size_(wire ? wire->bytes().size() : 0),
        frame_count_(wire ? wire->frame_count() : 0),
        command_(wire && wire->command()),
        owner_(std::move(wire)) {}

  // Makes this the message of `frames` frames whose wire form is `bytes`,
  // inside memory that `owner` keeps alive, none of them COMMAND: what a
  // decoder writes straight into the place the message is kept.
  void assign_slice(const WireRef& owner, std::span<const std::uint8_t> bytes,
                    std::size_t frames) noexcept {
    data_ = bytes.data();
    size_ = bytes.size();
    frame_count_ = frames;
    command_ = false;
    owner_ = owner;
  }

  static Message from_frames(std::span<const std::string_view> frames, bool command = false);
  static Message from_frames(std::initializer_list<std::string_view> frames, bool command = false) {
    return from_frames(std::span(frames.begin(), frames.size()), command);
  }
  static Message from_frames(const std::vector<std::string>& frames, bool command = false);

  std::size_t size() const noexcept { return frame_count_; }
  bool empty() const noexcept { return frame_count_ == 0; }
  bool command() const noexcept { return command_; }

  // Frame `index`, found by walking the headers: O(index).
  std::string_view frame(std::size_t index) const;
  std::vector<std::string_view> frames() const;
  // The body of the first frame (empty for a message without frames): what
  // topics are matched against.
  std::string_view first_frame() const noexcept;

  std::span<const std::uint8_t> wire() const noexcept { return {data_, size_}; }
  // The memory the wire form lies in: the message's own block, or a buffer
  // it shares with others.
  const WireRef& owner() const noexcept { return owner_; }
  // Whether owner() is this message's own block, not a buffer it lies in
  // (a buffer counts no frames of its own).
  bool owns_its_block() const noexcept {
    return owner_ && owner_->frame_count() != 0 && owner_->bytes().data() == data_;
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t frame_count_ = 0;
  bool command_ = false;
  WireRef owner_;
};

}  // namespace zmtp
