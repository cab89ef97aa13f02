/*
 * Builds the errors the library reports, each a kind plus a finished line of text. Most functions
 * in `errors` go through one of two local helpers, which put `kPrefix` in front and choose between
 * the kinds `failure` and `limit`; a few build a bare text without the prefix. Context is added
 * afterwards by the wrapping methods, which put it before the existing text and keep the kind.
 * Names and types passed in as text go through `quote` first, so that odd bytes in them cannot
 * garble the line.
 */
#include "zmtp/codec/error.hpp"

#include <cstdio>

namespace zmtp {

// Adds the prefix again in front of the context, so wrapping a text that already has one leaves it
// in twice: prefix, context, ": ", prefix, text. The `&&` means it is called on a temporary or a
// moved error.
Error Error::wrap(std::string_view context) && {
  std::string text;
  text.reserve(kPrefix.size() + context.size() + 2 + text_.size());
  text.append(kPrefix).append(context).append(": ").append(text_);
  return Error(kind_, std::move(text));
}

Error Error::wrap_plain(std::string_view context) && {
  std::string text;
  text.reserve(context.size() + 2 + text_.size());
  text.append(context).append(": ").append(text_);
  return Error(kind_, std::move(text));
}

namespace {
// Length of the valid UTF-8 sequence of two bytes or more at the start of
// `text`, or 0 if there is none.
std::size_t utf8_sequence(std::string_view text) {
  // Reads the first byte unchecked, so `text` must not be empty; the loop in `quote` ensures that.
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length;
  char32_t code, least;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII, and leads
  // above 0xF4 because they would pass 0x10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, which also keeps the loop below
  // within bounds.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC, which is at least
    // 0x800, so the result is 3.
    code = (code << 6) | (next & 0x3F);
  }
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  // `least` rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
  return code >= least && code <= 0x10FFFF && !surrogate ? length : 0;
}
}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    std::size_t used = 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else if (const auto length = utf8_sequence(text); length > 0) {
          out.append(text.substr(0, length));  // valid UTF-8 passes through unchanged
          used = length;
        } else {
          // Control characters and bytes that are no UTF-8 never reach the console raw.
          char escaped[5];
          // Two hex digits hold any byte, so backslash, x, digits and the terminating NUL exactly
          // fill the five bytes.
          std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
          out += escaped;
        }
    }
    // After an invalid lead only that byte is dropped and the next is judged afresh: E2 28 becomes
    // `\xe2(`.
    text.remove_prefix(used);
  }
  out += '"';
  return out;
}

namespace errors {
namespace {
Error own(std::string_view text) {
  return Error(Error::Kind::failure, std::string(kPrefix).append(text));
}
}  // namespace

// Carries no prefix, unlike the errors made by `own`.
Error eof() {
  return Error(Error::Kind::failure, "EOF");
}
Error unexpected_eof() {
  return Error(Error::Kind::failure, "unexpected EOF");
}
Error overflow() {
  return own("overflow");
}
Error timed_out() {
  return Error(Error::Kind::failure, "i/o timeout");
}
Error closed_connection() {
  return own("read/write on closed connection");
}
Error bad_property() {
  return own("bad property");
}
Error pub_cannot_receive() {
  return own("PUB sockets can't recv messages");
}
Error invalid_address() {
  return own("invalid address");
}
Error unknown_transport(std::string_view name) {
  return own("unknown transport " + quote(name));
}
Error random_source(std::string_view reason) {
  return Error(Error::Kind::failure,
               std::string("cannot generate random data for UUID: ").append(reason));
}

namespace {
// The separate kind lets a caller tell an exceeded bound from other failures without reading the
// text.
Error over_bound(std::string text) {
  return Error(Error::Kind::limit, std::string(kPrefix).append(text));
}
// "32 MiB" for whole mebibytes, else the bytes.
std::string amount(std::size_t bytes) {
  // Only exact multiples are shortened: 1572864 stays "1572864 bytes", while 0 gives "0 MiB".
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  return std::to_string(bytes) + " bytes";
}
}  // namespace

Error message_too_large(std::size_t limit) {
  return over_bound("message larger than " + std::to_string(limit) + " bytes");
}
Error stopped_reading(std::size_t bound) {
  return over_bound("stopped reading with more than " + amount(bound) + " unwritten");
}
Error fell_behind(std::size_t bound) {
  return over_bound("fell more than " + amount(bound) + " behind");
}
Error unread_replies(std::size_t bound) {
  return over_bound("left more than " + std::to_string(bound) + " heartbeat replies unread");
}
Error topics_too_large(std::size_t bound) {
  return over_bound("subscriptions hold more than " + amount(bound));
}

Error invalid_greeting() {
  return own("invalid greeting received");
}
// The prefix ends up mid-line, after the context, because `wrap_plain` adds none of its own.
Error invalid_signature_header() {
  return invalid_greeting().wrap_plain("invalid ZMTP signature header");
}
Error invalid_signature_footer() {
  return invalid_greeting().wrap_plain("invalid ZMTP signature footer");
}
Error older_protocol(std::uint8_t revision) {
  return invalid_greeting().wrap_plain("peer speaks an older ZMTP (revision " +
                                       std::to_string(revision) + ", want 3.0)");
}
Error invalid_version(std::uint8_t major, std::uint8_t minor) {
  // `std::to_string` promotes the bytes to int, so they print as numbers: 2 and 1 give "got=[2
  // 1]".
  return invalid_greeting().wrap_plain("invalid ZMTP version (got=[" + std::to_string(major) + " " +
                                       std::to_string(minor) + "], want=[3 0])");
}
Error unsupported_mechanism() {
  return own("invalid or unsupported security mechanism");
}
Error invalid_server_flag() {
  return own("invalid byte to bool conversion").wrap("could not get peer server flag");
}

Error invalid_frame() {
  return own("invalid frame");
}
Error invalid_length_command() {
  return own("invalid length command");
}
Error invalid_command_name() {
  return own("invalid command name");
}
Error incompatible_peer(std::string_view peer_type, std::string_view own_type) {
  return own("peer=" + quote(peer_type) + " not compatible with " + quote(own_type));
}
Error unknown_peer_type(std::string_view peer_type, std::string_view own_type) {
  return own("peer=" + quote(peer_type) + " is no known socket type, not compatible with " +
             quote(own_type));
}
Error missing_peer_type(std::string_view own_type) {
  return own("peer announced no Socket-Type, not compatible with " + quote(own_type));
}
}  // namespace errors

}  // namespace zmtp
