// Helpers for the codec tables: byte strings written as literals (with
// embedded NULs, hence the "..."sv form), and a stream read through a
// connection's read buffer so that a case can be stated as wire bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zmtp/codec/message.hpp"
#include "zmtp/codec/read_buffer.hpp"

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

// Reads `data` as a connection does: reads of `chunk` bytes (0: as much as
// the buffer has room for) into `buffer`, each message handed to `take` as
// soon as it is whole, until the data is used up or the stream is found
// broken (buffer.failure()) or `after_read`, called after each read has been
// decoded, says to stop.
struct ReadOn {
  bool operator()() const { return true; }
};
template <class Take, class AfterRead = ReadOn>
void read_through(zmtp::ReadBuffer& buffer, std::span<const std::uint8_t> data, std::size_t chunk,
                  Take take, AfterRead after_read = {}) {
  while (!data.empty() && !buffer.failure()) {
    const auto room = buffer.room_for_read();
    const std::size_t size = std::min({chunk == 0 ? data.size() : chunk, data.size(), room.size()});
    std::copy_n(data.begin(), size, room.begin());
    buffer.filled(size);
    data = data.subspan(size);
    for (zmtp::Message msg; buffer.next_message(msg);) take(std::move(msg));
    if (!buffer.failure() && !after_read()) return;
  }
}

// The one message that `wire` holds; a test failure if it holds anything else.
inline zmtp::Message decode_one(std::string_view wire) {
  zmtp::ReadBuffer buffer(std::max<std::size_t>(wire.size(), 1));
  std::vector<zmtp::Message> messages;
  read_through(buffer, bytes(wire), 0,
               [&](zmtp::Message msg) { messages.push_back(std::move(msg)); });
  if (messages.size() != 1 || buffer.has_input() || buffer.failure()) {
    ADD_FAILURE() << "not exactly one message: " << messages.size() << " and "
                  << buffer.buffered().size() << " bytes left";
    return {};
  }
  return std::move(messages[0]);
}

}  // namespace test
