// Greeting parser: every 64 bytes (shorter inputs are padded with zeros) are
// either accepted with the peer's version and server flag, or refused with
// exactly the text that the checks, taken in their order, call for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "zmtp/codec/greeting.hpp"

namespace {

// The checks read straight from the protocol, independent of the parser:
// the refusal text, or nothing for an accepted greeting.
std::string expected_refusal(const zmtp::Greeting& g) {
  const std::string invalid = ": zmtp: invalid greeting received";
  const std::string recv = "zmtp: could not recv greeting: ";
  if (g[0] != 0xFF) return recv + "invalid ZMTP signature header" + invalid;
  if (g[9] != 0x7F) return recv + "invalid ZMTP signature footer" + invalid;
  if (g[10] < 3)
    return recv + "invalid ZMTP version (got=[" + std::to_string(g[10]) + " " +
           std::to_string(g[11]) + "], want=[3 0])" + invalid;
  std::string mechanism;
  for (std::size_t i = 12; i < 32 && g[i] != 0; ++i) mechanism += static_cast<char>(g[i]);
  if (mechanism != "NULL") return "zmtp: invalid or unsupported security mechanism";
  if (g[32] > 1)
    return "zmtp: could not get peer server flag: zmtp: invalid byte to bool conversion";
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zmtp::Greeting greeting{};
  std::copy_n(data, std::min(size, greeting.size()), greeting.begin());

  const auto parsed = zmtp::parse_greeting(greeting);
  const std::string refusal = expected_refusal(greeting);
  if (refusal.empty()) {
    fuzz::require(parsed.ok(), "greeting refused", parsed.ok() ? "" : parsed.error().text());
    fuzz::require(parsed.value().major == greeting[10] && parsed.value().minor == greeting[11],
                  "version not kept");
    fuzz::require(parsed.value().as_server == (greeting[32] == 1), "server flag not kept");
  } else {
    fuzz::require(!parsed.ok(), "greeting accepted", refusal);
    fuzz::require_equal(parsed.error().text(), refusal, "refusal text");
    fuzz::require(!parsed.error().ends_connection(), "refusal taken for a lost stream");
  }
  return 0;
}
