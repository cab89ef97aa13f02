/*
 * Keeps a message as one block: the WireMessage fields, then its frames in wire form, headers
 * included. Blocks are taken from the pool or adopted ready-made, and release returns each by the
 * kind recorded in it. No index of frames is kept: lookups walk the headers from the front, so the
 * bytes must be whole, well-formed frames.
 */
#include "zmtp/codec/message.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "zmtp/codec/message_pool.hpp"

namespace zmtp {

WireMessage* WireMessage::allocate(std::size_t size, std::size_t frame_count, bool command) {
  const auto block = message_pool::take(sizeof(WireMessage) + size);
  return new (block.memory) WireMessage(size, frame_count, command, block.size_class);
}

WireRef WireMessage::adopt(void* memory, std::uint8_t block, std::size_t size,
                           std::size_t frame_count, bool command) {
  // The fields are built in the room left at the block's start; the wire bytes must already lie
  // right behind it.
  return WireRef(new (memory) WireMessage(size, frame_count, command, block));
}

void WireMessage::release(const WireMessage* message) noexcept {
  // Kind and size are read first, since the fields are gone once the destructor has run.
  const auto block = message->block_;
  const std::size_t size = sizeof(WireMessage) + message->size_;
  message->~WireMessage();
  message_pool::give_back(const_cast<WireMessage*>(message), block, size);
}

WireRef WireMessage::copy(std::span<const std::uint8_t> bytes, std::size_t frame_count,
                          bool command) {
  return make(bytes.size(), frame_count, command, [&](std::span<std::uint8_t> out) {
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  });
}

WireRef WireMessage::buffer(std::size_t size, std::uint8_t*& bytes) {
  WireMessage* message = allocate(size, 0, false);
  bytes = message->data();
  return WireRef(message);
}

namespace {
// The body of the frame whose header starts at `offset`; advances `offset` past it.
std::string_view next_frame(std::span<const std::uint8_t> bytes, std::size_t& offset) {
  const auto header = bytes.subspan(offset, frame_header_size(bytes[offset]));
  const std::uint64_t size = decode_frame_size(header);
  offset += header.size();
  std::string_view body(reinterpret_cast<const char*>(bytes.data()) + offset, size);
  offset += size;
  return body;
}
}  // namespace

// `frame` trails at the last header walked, `offset` at its end. For 01 01 'a' 00 02 'b' 'c' they
// go from 0 and 3 to 3 and 7, giving 7 and "a".
LeadingMessage leading_message(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t frame = 0, offset = 0;
  const std::string_view first_frame = next_frame(bytes, offset);
  // It ends with the first frame without MORE.
  while (bytes[frame] & kFlagMore) {
    frame = offset;
    next_frame(bytes, offset);
  }
  return {offset, first_frame};
}

Message Message::from_frames(std::span<const std::string_view> frames, bool command) {
  std::uint8_t header[kMaxHeaderSize];
  std::size_t total = 0;
  // Only the length of this scratch header counts, and MORE does not change it: a 255-byte body
  // adds 2 + 255 = 257, a 256-byte one 9 + 256 = 265.
  for (auto frame : frames) total += encode_frame_header(0, frame.size(), header) + frame.size();
  return Message(WireMessage::make(total, frames.size(), command, [&](std::span<std::uint8_t> out) {
    std::uint8_t* at = out.data();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const std::uint8_t flags = i + 1 < frames.size() ? kFlagMore : 0;
      at += encode_frame_header(flags, frames[i].size(), at);
      if (!frames[i].empty()) std::memcpy(at, frames[i].data(), frames[i].size());
      at += frames[i].size();
    }
  }));
}

Message Message::from_frames(const std::vector<std::string>& frames, bool command) {
  std::vector<std::string_view> views(frames.begin(), frames.end());
  return from_frames(std::span<const std::string_view>(views), command);
}

// `index` must be below size(), as the walk has no check of its own; the view points into the
// message's bytes.
std::string_view Message::frame(std::size_t index) const {
  std::size_t offset = 0;
  std::string_view body;
  for (std::size_t i = 0; i <= index; ++i) body = next_frame(wire(), offset);
  return body;
}

std::vector<std::string_view> Message::frames() const {
  std::vector<std::string_view> result;
  result.reserve(size());
  std::size_t offset = 0;
  for (std::size_t i = 0; i < size(); ++i) result.push_back(next_frame(wire(), offset));
  return result;
}

std::string_view Message::first_frame() const noexcept {
  // A message without frames, such as a dropped one, has no header byte to read.
  if (size_ == 0) return {};
  std::size_t offset = 0;
  return next_frame(wire(), offset);
}

}  // namespace zmtp
