/*
 * Draws 16 random bytes and formats them as UUID text, passing on a failure of the random source.
 */
#include "zmtp/endpoints/identity.hpp"

#include "zmtp/platform/random.hpp"

namespace zmtp {

std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes) {
  bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
  // Keeps the low six bits and fixes the top two as 10, so 0xFF becomes 0xBF.
  bytes[8] = (bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

Result<std::string> make_identity() {
  std::array<std::uint8_t, 16> bytes;
  if (auto filled = platform::fill_random(bytes); !filled)
    return errors::random_source(filled.error().text());
  return format_uuid_v4(bytes);
}

}  // namespace zmtp
