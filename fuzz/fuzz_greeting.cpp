// Greeting parser: every 64 bytes (shorter inputs are padded with zeros) are
// either accepted with the peer's version and server flag, or refused with
// exactly the text that the checks, taken in their order, call for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "models.hpp"
#include "zmtp/codec/greeting.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zmtp::Greeting greeting{};
  std::copy_n(data, std::min(size, greeting.size()), greeting.begin());

  const auto parsed = zmtp::parse_greeting(greeting);
  const std::string refusal = fuzz::expected_greeting_refusal(greeting);
  if (refusal.empty()) {
    fuzz::require(parsed.ok(), "greeting refused", parsed.ok() ? "" : parsed.error().text());
  } else {
    fuzz::require(!parsed.ok(), "greeting accepted", refusal);
    fuzz::require_equal(parsed.error().text(), refusal, "refusal text");
    fuzz::require(parsed.error().kind() == zmtp::Error::Kind::failure,
                  "refusal taken for a bound passed");
  }
  return 0;
}
