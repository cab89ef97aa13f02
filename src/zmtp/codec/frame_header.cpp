/*
 * Writes a frame's flags and body size as header bytes and reads the size back.
 */
#include "zmtp/codec/frame_header.hpp"

namespace zmtp {

std::size_t encode_frame_header(std::uint8_t flags, std::uint64_t size,
                                std::uint8_t* out) noexcept {
  if (size <= 255) {
    out[0] = flags & ~kFlagLong;
    out[1] = static_cast<std::uint8_t>(size);
    return kShortHeaderSize;
  }
  out[0] = flags | kFlagLong;
  // Most significant byte first: a size of 256 gives six zero bytes, then 1, then 0.
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(size >> (8 * (7 - i)));
  return kMaxHeaderSize;
}

std::uint64_t decode_frame_size(std::span<const std::uint8_t> header) noexcept {
  // Without LONG the size is the single second byte.
  if (!(header[0] & kFlagLong)) return header[1];
  std::uint64_t size = 0;
  for (std::size_t i = 1; i < kMaxHeaderSize; ++i) size = (size << 8) | header[i];
  return size;
}

}  // namespace zmtp
