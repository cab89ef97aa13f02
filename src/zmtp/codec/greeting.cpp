/*
 * Builds this side's greeting once and judges a peer's by fixed byte offsets, stopping at the
 * first check that fails.
 */
#include "zmtp/codec/greeting.hpp"

#include <algorithm>
#include <string_view>

namespace zmtp {

const Greeting& own_greeting() {
  static const Greeting greeting = [] {
    // Value-initialised, so every byte not set below goes out as zero.
    Greeting g{};
    g[0] = 0xFF;
    g[9] = 0x7F;
    g[10] = 3;
    g[11] = 0;
    std::copy_n("NULL", 4, g.begin() + 12);
    g[32] = 0;  // as-server: we listen, but announce the client role like our peers expect
    return g;
  }();
  return greeting;
}

Status parse_greeting(std::span<const std::uint8_t, kGreetingSize> bytes) {
  if (bytes[0] != 0xFF) return errors::invalid_signature_header().wrap("could not recv greeting");
  if (bytes[9] != 0x7F) return errors::invalid_signature_footer().wrap("could not recv greeting");
  const std::uint8_t major = bytes[10];
  const std::uint8_t minor = bytes[11];
  if (major < 3) return errors::invalid_version(major, minor).wrap("could not recv greeting");

  const auto* field = reinterpret_cast<const char*>(bytes.data() + 12);
  // Without a zero byte in the 20-byte field, find stops at its end, so the view stays inside it;
  // the whole name must match, so "NULLX" is refused.
  const std::string_view mechanism(field, std::find(field, field + 20, '\0') - field);
  if (mechanism != "NULL") return errors::unsupported_mechanism();

  if (bytes[32] > 1) return errors::invalid_server_flag();
  return {};
}

std::optional<Error> older_peer(std::span<const std::uint8_t, kGreetingRevisionEnd> start) {
  // With both signature bytes right, revision 1 yields the error and 3 yields nothing.
  if (start[0] != 0xFF || start[9] != 0x7F || start[10] >= 3) return std::nullopt;
  return errors::older_protocol(start[10]).wrap("could not recv greeting");
}

}  // namespace zmtp
