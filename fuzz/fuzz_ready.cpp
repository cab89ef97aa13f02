// READY parsing, the socket-type check and title-casing of property names.
// The first input byte chooses the shape of the peer's message (a raw wire
// stream through the frame decoder, or one or two frames with or without the
// command flag) and our own socket type; the rest is the bytes. Each outcome
// is compared with a direct reading of the protocol.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "models.hpp"
#include "zmtp/codec/command.hpp"
#include "zmtp/codec/message.hpp"
#include "zmtp/codec/read_buffer.hpp"
#include "zmtp/codec/titlecase.hpp"

namespace {

using zmtp::Metadata;

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t length;
  char32_t code;
  if (byte(0) < 0x80) return 1;
  if (byte(0) >= 0xC2 && byte(0) <= 0xDF) {
    length = 2, code = byte(0) & 0x1F;
  } else if (byte(0) >= 0xE0 && byte(0) <= 0xEF) {
    length = 3, code = byte(0) & 0x0F;
  } else if (byte(0) >= 0xF0 && byte(0) <= 0xF4) {
    length = 4, code = byte(0) & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = utf8_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

void check_title_case(std::string_view name) {
  const std::string titled = zmtp::title_case(name);
  if (!is_utf8(name)) {
    fuzz::require_equal(titled, name, "text that is not UTF-8 must stay unchanged");
    return;
  }
  fuzz::require(is_utf8(titled), "title-casing made invalid UTF-8");
  bool ascii = true;
  for (unsigned char c : name) ascii = ascii && c < 0x80;
  if (!ascii) return;
  // ASCII: only lower-case letters may change, and only to their capitals.
  fuzz::require(titled.size() == name.size(), "title-casing changed the length of ASCII");
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char in = name[i], out = titled[i];
    fuzz::require(out == in || (in >= 'a' && in <= 'z' && out == in - 'a' + 'A'),
                  "title-casing changed more than a first letter", titled);
  }
  fuzz::require_equal(zmtp::title_case(titled), titled, "title-casing is not idempotent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string own = mode & 0x08 ? "PUB" : "SUB";
  check_title_case(rest);

  zmtp::Message msg;
  if (mode & 0x01) {
    // As the handshake reads it: through a connection's read buffer.
    zmtp::ReadBuffer buffer(std::max<std::size_t>(size - 1, 1));
    std::copy_n(data + 1, size - 1, buffer.room_for_read().begin());
    buffer.filled(size - 1);
    if (!buffer.next_message(msg)) return 0;
  } else if (mode & 0x04) {
    msg = zmtp::Message::from_frames({rest, std::string_view()}, mode & 0x02);
  } else {
    msg = zmtp::Message::from_frames({rest}, mode & 0x02);
  }

  std::string refusal;
  const Metadata expected = fuzz::expected_ready(msg, refusal);
  const auto metadata = zmtp::parse_ready(msg);
  if (!refusal.empty()) {
    fuzz::require(!metadata.ok(), "READY accepted", refusal);
    fuzz::require_equal(metadata.error().text(), refusal, "READY refusal text");
    return 0;
  }
  fuzz::require(metadata.ok(), "READY refused", metadata.ok() ? "" : metadata.error().text());
  fuzz::require(metadata.value() == expected, "READY metadata differs");

  const auto status = zmtp::check_socket_type(metadata.value(), own);
  const std::string want = fuzz::expected_check(metadata.value(), own);
  if (want.empty()) {
    fuzz::require(status.ok(), "compatible peer refused", status.ok() ? "" : status.error().text());
  } else {
    fuzz::require(!status.ok(), "incompatible peer accepted", want);
    fuzz::require_equal(status.error().text(), want, "socket-type refusal text");
  }
  return 0;
}
