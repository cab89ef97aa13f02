// Helpers for the codec tables: byte strings written as literals (with
// embedded NULs, hence the "..."sv form), and a whole stream run through the
// incremental decoder so that a case can be stated as wire bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zmtp/codec/frame.hpp"
#include "zmtp/codec/message.hpp"

namespace test {

using namespace std::string_view_literals;
using namespace std::string_literals;

inline std::vector<std::uint8_t> bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline std::string text(std::span<const std::uint8_t> data) {
  return std::string(data.begin(), data.end());
}

// The eight size bytes of a long frame header, big-endian.
inline std::string long_size(std::uint64_t size) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(size >> (8 * (7 - i)));
  return out;
}

// The one message that `wire` holds; a test failure if it holds anything else.
inline zmtp::Message decode_one(std::string_view wire) {
  zmtp::MessageDecoder decoder;
  const auto data = bytes(wire);
  const std::size_t used = decoder.feed(data);
  if (decoder.state() != zmtp::MessageDecoder::State::complete || used != data.size()) {
    ADD_FAILURE() << "not exactly one message: used " << used << " of " << data.size();
    return {};
  }
  return decoder.take_message();
}

}  // namespace test
