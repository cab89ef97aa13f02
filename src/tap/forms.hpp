// The two forms a message takes on the tap's standard input and output.
//
// Lines, for people and shell scripts: the frames in order, separated by
// " | ", each as text when it is printable UTF-8 and as "0x" + hex otherwise.
// Text that could be read back as something else (a frame that begins with
// "0x", contains the separator, or touches it with "| " or " |") is written
// in hex too, so that every line reads back to the frames it came from.
//
// Raw, for programs: per message, the number of frames as 4 bytes big-endian,
// then each frame as its length in 4 bytes big-endian and its bytes.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zmtp/codec/error.hpp"

namespace tap {

inline constexpr std::string_view kFrameSeparator = " | ";
inline constexpr std::string_view kHexMark = "0x";

using Frames = std::vector<std::string>;

// Whether a frame goes out as text in a line.
bool shows_as_text(std::string_view frame);
// "0x" and two lower-case digits per byte.
std::string to_hex(std::string_view bytes);
// One message as a line, without the line feed; `hex` writes every frame in hex.
std::string format_line(std::span<const std::string_view> frames, bool hex);
// The frames of one line (without its line feed). A failure reads
// "frame N: <what is wrong>".
zmtp::Result<Frames> parse_line(std::string_view line);

// Limits on what the raw reader accepts, so that a stream of garbage fails at
// once instead of allocating what its first bytes announce. A publisher cuts
// off a peer that has 32 MiB queued and has taken none of it, so one message
// must stay well below that.
inline constexpr std::uint32_t kMaxRawFrames = 1'000'000;
inline constexpr std::uint64_t kMaxRawMessageBytes = 16 * 1024 * 1024;

std::string format_raw(std::span<const std::string_view> frames);

// Reads raw messages one after another from a stream, counting its bytes so
// that a failure can say where the stream went wrong.
class RawReader {
 public:
  explicit RawReader(std::istream& in) : in_(in) {}
  // The next message; nothing at the clean end of the stream (between two
  // messages). A failure reads "malformed raw input at byte N: <reason>".
  zmtp::Result<std::optional<Frames>> next();

 private:
  // Fills `out` completely or reports how much came.
  std::size_t read(char* out, std::size_t size);

  std::istream& in_;
  std::uint64_t offset_ = 0;
};

}  // namespace tap
