// The header in front of every ZMTP 3.0 frame: a flags byte, then the body
// size in one byte (short form, up to 255) or in eight big-endian bytes (long
// form, flag LONG). Every place that writes or reads a header goes through
// these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zmtp {

inline constexpr std::uint8_t kFlagMore = 0x01;
inline constexpr std::uint8_t kFlagLong = 0x02;
inline constexpr std::uint8_t kFlagCommand = 0x04;

inline constexpr std::size_t kShortHeaderSize = 2;
inline constexpr std::size_t kMaxHeaderSize = 9;

// How long the header that begins with `flags` is.
constexpr std::size_t frame_header_size(std::uint8_t flags) noexcept {
  return (flags & kFlagLong) ? kMaxHeaderSize : kShortHeaderSize;
}

// How long the canonical header of a body of `size` bytes is.
constexpr std::size_t canonical_header_size(std::uint64_t size) noexcept {
  return size <= 255 ? kShortHeaderSize : kMaxHeaderSize;
}

// The canonical header of a body of `size` bytes: short form up to 255 bytes,
// long from 256 (LONG is set or cleared to match). Writes 2 or 9 bytes to
// `out` and returns how many.
std::size_t encode_frame_header(std::uint8_t flags, std::uint64_t size, std::uint8_t* out) noexcept;

// The body size of a whole header, `frame_header_size(header[0])` bytes long.
std::uint64_t decode_frame_size(std::span<const std::uint8_t> header) noexcept;

}  // namespace zmtp
