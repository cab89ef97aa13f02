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
//
// JSON, for scripts: one object per line, each frame as {"text": ...} when it
// is valid UTF-8 and as {"base64": ...} otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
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

// A line may be this many times the largest message long: room for any
// message of that size written in hex, with its separators.
inline constexpr std::uint64_t kLineBytesPerMessageByte = 3;

enum class LineRead { line, end, too_long };
// The next line of `in` into `line`, without its line feed (a last line
// without one counts too); `too_long` as soon as it passes `limit` bytes,
// before more is stored.
LineRead read_line(std::istream& in, std::string& line, std::uint64_t limit);
// Reads the line form one line at a time straight from a stream, holding no
// more than the message's content and a few bytes: a hex frame is decoded as
// it comes, and nothing is kept once the content has passed its bound (the
// line is still read to its end or its length bound, so that every line
// gets the failure parse_line would give it whole). Its failures read
// "line N: <what is wrong>", in the order: the line's length, a frame that is
// not hex, the number of frames, the content's size.
class LineReader {
 public:
  // `max_content` bytes of content at most, in lines of at most
  // `max_line` bytes; `too_large_hint` follows the failure of a message past
  // `max_content`.
  LineReader(std::istream& in, std::uint64_t max_content, std::uint64_t max_line,
             std::string too_large_hint = {});
  // The next line's frames; nothing at the end of the stream. A carriage
  // return before the line feed is dropped.
  zmtp::Result<std::optional<Frames>> next();
  // The most bytes of content and pending input it has held at once.
  std::uint64_t most_held() const { return most_held_; }

 private:
  void start_frame();
  // One byte of the current frame, once it is known not to begin a separator.
  void take(char c);
  void end_frame();
  void keep(char byte);  // one byte of content
  void drop();           // keeps nothing more of this line

  std::istream& in_;
  std::uint64_t max_content_;
  std::uint64_t max_line_;
  std::string too_large_hint_;
  std::uint64_t line_number_ = 0;
  std::uint64_t most_held_ = 0;

  // The line being read.
  Frames frames_;
  std::string current_;  // the content of the frame being read
  std::uint64_t frame_count_ = 0;
  std::uint64_t content_ = 0;
  std::uint64_t stored_ = 0;  // bytes in frames_ and current_
  bool storing_ = true;
  std::optional<zmtp::Error> not_hex_;
  std::string pending_;  // the last bytes, which may begin a separator
  // The frame being read: its first two bytes say whether it is hex.
  std::uint64_t frame_length_ = 0;
  bool hex_ = false;
  int high_ = -1;  // the first digit of a hex pair
  bool valid_hex_ = true;
  std::string shown_;  // its first bytes, for a failure
};

// The bytes of a message's frames together.
std::uint64_t content_bytes(std::span<const std::string> frames);

// Whether `bytes` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_utf8(std::string_view bytes);
std::string to_base64(std::string_view bytes);
// A JSON string literal: quotes, backslashes and control characters escaped,
// and the characters that would split its line or reorder its text (U+0085,
// U+2028, U+2029, the bidirectional controls) as \uXXXX too.
std::string json_string(std::string_view utf8);
// One frame as a JSON object: {"text":"..."} when it is valid UTF-8,
// {"base64":"..."} otherwise.
std::string json_frame(std::string_view frame);
// One message as a JSON object without a line feed: {"frames":[...]}, or
// {"time":"...","frames":[...]} when `time` is given.
std::string format_json(std::span<const std::string_view> frames,
                        std::optional<std::string_view> time = std::nullopt);

// A moment of local time to the microsecond, as ISO 8601 with the offset
// from UTC: "2026-12-15T07:24:11.123456+05:30". `local` is the moment's
// broken-down local time, `utc_offset` its offset east of UTC.
std::string format_time(const std::tm& local, std::chrono::microseconds fraction,
                        std::chrono::seconds utc_offset);

// Reads raw messages one after another from a stream, counting its bytes so
// that a failure can say where the stream went wrong.
class RawReader {
 public:
  // A message of more than `max_bytes` of frames is refused.
  explicit RawReader(std::istream& in, std::uint64_t max_bytes = kMaxRawMessageBytes)
      : in_(in), max_bytes_(max_bytes) {}
  // The next message; nothing at the clean end of the stream (between two
  // messages). A failure reads "malformed raw input at byte N: <reason>".
  zmtp::Result<std::optional<Frames>> next();

 private:
  // Fills `out` completely or reports how much came.
  std::size_t read(char* out, std::size_t size);

  std::istream& in_;
  std::uint64_t max_bytes_;
  std::uint64_t offset_ = 0;
};

}  // namespace tap
