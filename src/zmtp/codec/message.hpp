// A message is an ordered list of frames kept in one refcounted, immutable
// buffer that already holds its wire form: each frame's header (MORE on all
// but the last, COMMAND cleared, short size up to 255 bytes, long from 256)
// followed by its body. Receiving builds that form once; every subscriber of
// every endpoint then writes the same bytes, and nobody copies a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zmtp {

// Flags byte of a frame header.
inline constexpr std::uint8_t kFlagMore = 0x01;
inline constexpr std::uint8_t kFlagLong = 0x02;
inline constexpr std::uint8_t kFlagCommand = 0x04;

// The encoded message that connections share and write as it is.
struct WireMessage {
  std::vector<std::uint8_t> bytes;
  std::size_t frame_count = 0;
  bool command = false;  // some frame arrived with the COMMAND flag

  // Appends one frame's header and body to `bytes`.
  void append_frame(std::string_view body, bool more);
  // Which frame, counted from 1, holds the byte at `offset` of `bytes`
  // (the last frame for an offset past the end).
  std::size_t frame_containing(std::size_t offset) const;
  // Header byte of a body of `size` bytes, encoded into `out` (at most 9 bytes).
  static std::size_t encode_header(std::uint8_t flags, std::uint64_t size, std::uint8_t* out);
};

class Message {
 public:
  Message() = default;
  explicit Message(std::shared_ptr<const WireMessage> wire) : wire_(std::move(wire)) {}

  static Message from_frames(std::span<const std::string_view> frames, bool command = false);
  static Message from_frames(std::initializer_list<std::string_view> frames, bool command = false) {
    return from_frames(std::span(frames.begin(), frames.size()), command);
  }
  static Message from_frames(const std::vector<std::string>& frames, bool command = false);

  std::size_t size() const noexcept { return wire_ ? wire_->frame_count : 0; }
  bool empty() const noexcept { return size() == 0; }
  bool command() const noexcept { return wire_ && wire_->command; }

  // Frame `index`, found by walking the headers: O(index).
  std::string_view frame(std::size_t index) const;
  std::vector<std::string_view> frames() const;

  std::span<const std::uint8_t> wire() const noexcept {
    return wire_ ? std::span<const std::uint8_t>(wire_->bytes) : std::span<const std::uint8_t>();
  }
  const std::shared_ptr<const WireMessage>& shared_wire() const noexcept { return wire_; }

 private:
  std::shared_ptr<const WireMessage> wire_;
};

}  // namespace zmtp
