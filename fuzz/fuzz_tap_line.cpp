// The tap's line form: what `quorvel-tap pub` reads from a person or a script
// and what `quorvel-tap sub` prints. One input is read two ways. As a line,
// it must give the frames or the refusal that a plain reading of the form
// calls for. As frames (the input cut at every byte equal to its first), it
// must print as one line, in text and in hex, that reads back to exactly
// those frames; and frames read from a line must print back to themselves.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "tap/forms.hpp"

namespace {

using tap::Frames;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The line read as the form states it: pieces between " | ", a piece that
// begins with "0x" being hex; the refusal text in `refusal`.
Frames expected_frames(std::string_view line, std::string& refusal) {
  Frames frames;
  for (std::size_t number = 1;; ++number) {
    const std::size_t end = line.find(" | ");
    const std::string_view piece = line.substr(0, end);
    if (!piece.starts_with("0x")) {
      frames.emplace_back(piece);
    } else {
      std::string bytes;
      const std::string_view digits = piece.substr(2);
      for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        const int high = hex_value(digits[i]), low = hex_value(digits[i + 1]);
        if (high < 0 || low < 0) break;
        bytes += static_cast<char>(high * 16 + low);
      }
      if (digits.size() % 2 != 0 || 2 * bytes.size() != digits.size()) {
        refusal = "frame " + std::to_string(number) + ": " + zmtp::quote(piece) +
                  " is not hex (0x and then two hex digits per byte)";
        return {};
      }
      frames.push_back(std::move(bytes));
    }
    if (end == std::string_view::npos) return frames;
    line.remove_prefix(end + 3);
  }
}

// `frames` printed both ways reads back unchanged, from one line each.
void check_round_trip(const std::vector<std::string_view>& frames, std::string_view what) {
  for (const bool hex : {false, true}) {
    const std::string line = tap::format_line(frames, hex);
    fuzz::require(line.find('\n') == std::string::npos, "a message printed on more than one line",
                  line);
    const auto back = tap::parse_line(line);
    fuzz::require(back.ok(), "a printed line does not read back", line);
    fuzz::require(std::equal(back->begin(), back->end(), frames.begin(), frames.end()), what, line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(raw), size);

  std::string refusal;
  const Frames expected = expected_frames(input, refusal);
  const auto parsed = tap::parse_line(input);
  if (!refusal.empty()) {
    fuzz::require(!parsed.ok(), "a line that is not hex accepted", refusal);
    fuzz::require_equal(parsed.error().text(), refusal, "line refusal text");
  } else {
    fuzz::require(parsed.ok(), "a line refused", parsed.ok() ? "" : parsed.error().text());
    fuzz::require(*parsed == expected, "a line read into other frames", input);
    check_round_trip({parsed->begin(), parsed->end()}, "frames read from a line print otherwise");
  }

  if (input.empty()) return 0;
  std::vector<std::string_view> frames;
  std::string_view rest = input.substr(1);
  for (;;) {
    const std::size_t cut = rest.find(input[0]);
    frames.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  check_round_trip(frames, "a message's line reads back to other frames");
  return 0;
}
