/*
 * Builds and reads command bodies, which are a name-length byte, the name and then data specific
 * to the command. The make functions assemble a body as a string and hand it to `command_frame`,
 * which puts the wire header in front. The reading functions take a received message, check that
 * it is a single command frame and compare its name before touching the rest. In a handshake
 * `parse_ready` comes first, as its metadata is what `check_socket_type` judges. No state is kept
 * between calls.
 */
#include "zmtp/codec/command.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "zmtp/codec/titlecase.hpp"

namespace zmtp {
namespace {

constexpr std::string_view kReady = "READY";
constexpr std::string_view kPing = "PING";
constexpr std::string_view kPong = "PONG";
constexpr std::size_t kMaxPingContext = 16;

// Layout: one byte of name length, the name, four bytes of value length with the highest first,
// the value. A 3-byte value has the length bytes 0, 0, 0, 3. The name must fit in 255 bytes for
// its length byte to be right.
void append_property(std::string& body, std::string_view name, std::string_view value) {
  body += static_cast<char>(name.size());
  body += name;
  const auto size = static_cast<std::uint32_t>(value.size());
  for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>((size >> shift) & 0xFF);
  body += value;
}

// One command frame on the wire: flags with COMMAND set, size, body.
WireRef command_frame(std::string_view body) {
  std::uint8_t header[kMaxHeaderSize];
  const auto header_size = encode_frame_header(kFlagCommand, body.size(), header);
  return WireMessage::make(header_size + body.size(), 1, true, [&](std::span<std::uint8_t> out) {
    std::copy_n(header, header_size, out.begin());
    std::copy(body.begin(), body.end(), out.begin() + header_size);
  });
}

// The name of the single command frame `body`, if it has one that fits.
std::optional<std::string_view> command_name(std::string_view body) {
  // The empty check comes first because `body.size() - 1` would wrap around at zero. The cast
  // keeps lengths above 127 from turning negative where char is signed.
  if (body.empty() || static_cast<unsigned char>(body[0]) > body.size() - 1) return std::nullopt;
  return body.substr(1, static_cast<unsigned char>(body[0]));
}

bool is_single_command(const Message& msg) {
  return msg.size() == 1 && msg.command();
}

}  // namespace

WireRef make_ready(std::string_view socket_type, std::string_view identity) {
  std::string body;
  body += static_cast<char>(kReady.size());
  body += kReady;
  append_property(body, "Socket-Type", socket_type);
  append_property(body, "Identity", identity.substr(0, 255));
  return command_frame(body);
}

// The checks run from the outside in, and each failure has its own text. A well-formed command
// with another name is the one case before the metadata that is returned without the "could not
// recv metadata" context.
Result<Metadata> parse_ready(const Message& msg) {
  auto recv_failure = [](Error e) {
    return std::move(e).wrap("could not recv metadata from peer");
  };
  if (!msg.command()) return recv_failure(errors::invalid_frame());
  if (msg.size() != 1) return recv_failure(errors::invalid_length_command());
  const std::string_view body = msg.frame(0);
  if (body.empty())
    return recv_failure(errors::unexpected_eof().wrap("could not unmarshal ZMTP recv cmd"));
  const auto name = command_name(body);
  if (!name)
    return recv_failure(errors::invalid_command_name().wrap("could not unmarshal ZMTP recv cmd"));
  if (*name != kReady) return errors::invalid_command_name();

  Metadata metadata;
  std::string_view rest = body.substr(1 + name->size());
  auto truncated = [] {
    return errors::unexpected_eof().wrap("could not unmarshal peer metadata");
  };
  while (!rest.empty()) {
    const std::size_t name_size = static_cast<unsigned char>(rest[0]);
    // Both the name and the four length bytes must be present before either is read; a name of 11
    // bytes needs 16 in all.
    if (rest.size() < 1 + name_size + 4) return truncated();
    const std::string_view property = rest.substr(1, name_size);
    std::uint64_t value_size = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value_size = (value_size << 8) | static_cast<unsigned char>(rest[1 + name_size + i]);
    rest.remove_prefix(1 + name_size + 4);
    if (rest.size() < value_size) return truncated();
    // Names are title-cased so that the later lookup of "Socket-Type" works whatever case the peer
    // used. If a property comes twice, the last value wins.
    metadata.insert_or_assign(title_case(property), std::string(rest.substr(0, value_size)));
    rest.remove_prefix(value_size);
  }
  return metadata;
}

Status check_socket_type(const Metadata& metadata, std::string_view own_type) {
  static constexpr std::array<std::string_view, 11> kKnownTypes = {
      "PAIR", "PUB", "SUB", "XPUB", "XSUB", "PUSH", "PULL", "REQ", "REP", "DEALER", "ROUTER"};
  const auto found = metadata.find("Socket-Type");
  if (found == metadata.end()) return errors::missing_peer_type(own_type);
  const std::string_view peer = found->second;
  if (std::find(kKnownTypes.begin(), kKnownTypes.end(), peer) == kKnownTypes.end())
    return errors::unknown_peer_type(peer, own_type);
  // Only SUB and PUB have partners here; with any other own type every peer is refused, even one
  // of a known type.
  const bool compatible = own_type == "SUB"   ? (peer == "PUB" || peer == "XPUB")
                          : own_type == "PUB" ? (peer == "SUB" || peer == "XSUB")
                                              : false;
  if (!compatible) return errors::incompatible_peer(peer, own_type);
  return {};
}

std::optional<std::string_view> ping_context(const Message& msg) {
  if (!is_single_command(msg)) return std::nullopt;
  const std::string_view body = msg.frame(0);
  // name-length byte, "PING", two-byte TTL, context
  if (command_name(body) != kPing || body.size() < 1 + kPing.size() + 2) return std::nullopt;
  // The context starts at byte 7, after 1 + 4 + 2 bytes, and may be empty. The TTL is skipped
  // unread. The result is a view into the message, not a copy.
  const std::string_view context = body.substr(1 + kPing.size() + 2);
  if (context.size() > kMaxPingContext) return std::nullopt;
  return context;
}

bool is_pong(const Message& msg) {
  // Only the name is compared; whatever follows it is ignored. A body whose name does not fit
  // yields no name, which equals nothing.
  return is_single_command(msg) && command_name(msg.frame(0)) == kPong;
}

// The context is echoed as given, without a length check; `ping_context` has already held it to 16
// bytes. Unlike a PING, the body has no TTL.
WireRef make_pong(std::string_view context) {
  std::string body;
  body += static_cast<char>(kPong.size());
  body += kPong;
  body += context;
  return command_frame(body);
}

}  // namespace zmtp
