// The tap's raw form: what `quorvel-tap pub --raw` reads from a program. One
// input is the whole standard input. The reader must give the messages, the
// clean end or the refusal (with its byte offset) that a plain reading of the
// form calls for, and the messages it gives, written out again, must be
// exactly the bytes it read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "tap/forms.hpp"

namespace {

// The input as a stream, without a copy.
class InputBuffer : public std::streambuf {
 public:
  InputBuffer(const std::uint8_t* data, std::size_t size) {
    char* begin = reinterpret_cast<char*>(const_cast<std::uint8_t*>(data));
    setg(begin, begin, begin + size);
  }
};

std::uint32_t u32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

// The form read plainly: each message's frames as views of the input, and
// how the input ends: "" for a clean end, else the refusal.
struct Reading {
  std::vector<std::vector<std::string_view>> messages;
  std::vector<std::size_t> ends;  // the offset past each message
  std::string end;

  void read(std::string_view input) {
    std::size_t at = 0;
    const auto left = [&] { return input.size() - at; };
    const auto malformed = [&](std::size_t where, const std::string& reason) {
      end = "malformed raw input at byte " + std::to_string(where) + ": " + reason;
    };
    for (;;) {
      const std::size_t start = at;
      const auto cut = [&] {
        malformed(input.size(),
                  "the input ends inside the message that begins at byte " + std::to_string(start));
      };
      if (left() == 0) return;
      if (left() < 4) return cut();
      const std::uint32_t count = u32(input.substr(at));
      at += 4;
      if (count == 0) return malformed(start, "a message of 0 frames (a message has at least one)");
      if (count > 1'000'000)
        return malformed(start,
                         "a message of " + std::to_string(count) + " frames (at most 1000000)");
      std::vector<std::string_view> frames;
      std::uint64_t total = 0;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t frame_start = at;
        if (left() < 4) return cut();
        const std::uint32_t length = u32(input.substr(at));
        at += 4;
        total += length;
        if (total > 16 * 1024 * 1024)
          return malformed(frame_start, "a message of more than 16777216 bytes");
        if (left() < length) return cut();
        frames.push_back(input.substr(at, length));
        at += length;
      }
      messages.push_back(std::move(frames));
      ends.push_back(at);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(raw), size);
  Reading plain;
  plain.read(input);

  InputBuffer buffer(raw, size);
  std::istream in(&buffer);
  tap::RawReader reader(in);
  std::string written;
  for (std::size_t index = 0;; ++index) {
    const auto next = reader.next();
    if (!next.ok()) {
      fuzz::require(index == plain.messages.size(), "refused where a message is whole",
                    next.error().text());
      fuzz::require_equal(next.error().text(), plain.end, "raw refusal text");
      break;
    }
    if (!next->has_value()) {
      fuzz::require(index == plain.messages.size() && plain.end.empty(), "an end where none is",
                    plain.end);
      break;
    }
    fuzz::require(index < plain.messages.size(), "a message where none is");
    const tap::Frames& frames = **next;
    const auto& want = plain.messages[index];
    fuzz::require(std::equal(frames.begin(), frames.end(), want.begin(), want.end()),
                  "a message read into other frames", std::to_string(index + 1));
    const std::vector<std::string_view> views(frames.begin(), frames.end());
    written += tap::format_raw(views);
    fuzz::require(written.size() == plain.ends[index] && input.starts_with(written),
                  "a message written out differs from its raw bytes", std::to_string(index + 1));
  }
  return 0;
}
