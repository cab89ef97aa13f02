// Lines and the raw form: writing frames out and reading them back exactly.
// Printable means valid UTF-8 whose every character ICU counts as printable
// (letters, marks, numbers, punctuation, symbols and spaces): no controls, no
// tabs or line feeds, no invisible format characters.
#include "tap/forms.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace tap {
namespace {

using zmtp::Error;

// The most of a raw frame's body read at once.
constexpr std::size_t kRawReadPiece = 64 * 1024;

// Whether `text` is well-formed UTF-8 whose every code point `keep` accepts.
template <class Keep>
bool every_code_point(std::string_view text, Keep keep) {
  // ICU's macros read bytes as std::uint8_t and index with a signed 32-bit offset, hence both
  // conversions.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // U8_NEXT moves i past at least one byte even when the sequence is ill-formed, and then makes
    // c negative, so the loop ends and `keep` sees real code points only.
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !keep(c)) return false;
  }
  return true;
}

bool is_printable_utf8(std::string_view text) {
  // Empty text passes, so an empty frame is written as nothing between two separators.
  return every_code_point(text, [](UChar32 c) { return u_isprint(c) != 0; });
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void put_u32(std::string& out, std::uint32_t value) {
  // Most significant byte first: 258 goes out as 00 00 01 02. get_u32() reads the same order back.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

std::uint32_t get_u32(const std::array<char, 4>& bytes) {
  std::uint32_t value = 0;
  // Without the cast a byte from 0x80 up could be sign-extended where char is signed, and would
  // overwrite the higher bits.
  for (char byte : bytes) value = (value << 8) | static_cast<std::uint8_t>(byte);
  return value;
}

}  // namespace

// Decides whether parse_line() would give the frame back unchanged if it were written as it is. A
// frame that begins with the hex mark would be decoded, and one that holds the separator would be
// split. The two edge checks cover separators that form only once frames are joined: "a |" then
// "b", and "a" then "| b", both come out as "a | | b", which reads back as the second pair.
bool shows_as_text(std::string_view frame) {
  return !frame.starts_with(kHexMark) && frame.find(kFrameSeparator) == std::string_view::npos &&
         !frame.starts_with("| ") && !frame.ends_with(" |") && is_printable_utf8(frame);
}

// An empty input gives the bare mark, which parse_line() reads back as an empty frame.
std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(kHexMark);
  out.reserve(kHexMark.size() + 2 * bytes.size());
  for (char byte : bytes) {
    // Unsigned before the shift: a negative char would index outside kDigits.
    const auto value = static_cast<std::uint8_t>(byte);
    out += kDigits[value >> 4];
    out += kDigits[value & 0x0F];
  }
  return out;
}

std::string format_line(std::span<const std::string_view> frames, bool hex) {
  std::string line;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) line.append(kFrameSeparator);
    if (!hex && shows_as_text(frames[i]))
      line.append(frames[i]);
    else
      line.append(to_hex(frames[i]));
  }
  return line;
}

// Inverse of format_line(): cuts at the leftmost separator each time, so an empty line is one
// empty frame, and two separators in a row hold an empty frame between them. Upper-case hex digits
// are accepted too, though to_hex() writes lower case.
zmtp::Result<Frames> parse_line(std::string_view line) {
  Frames frames;
  std::size_t number = 0;
  for (;;) {
    ++number;
    const auto end = line.find(kFrameSeparator);
    // When no separator is left, `end` is npos and substr() takes the rest of the line.
    const std::string_view piece = line.substr(0, end);
    if (!piece.starts_with(kHexMark)) {
      frames.emplace_back(piece);
    } else {
      const std::string_view digits = piece.substr(kHexMark.size());
      std::string bytes;
      // An odd number of digits fails before the loop, which keeps digits[i + 1] in range.
      bool valid = digits.size() % 2 == 0;
      for (std::size_t i = 0; valid && i < digits.size(); i += 2) {
        const int high = hex_digit(digits[i]), low = hex_digit(digits[i + 1]);
        valid = high >= 0 && low >= 0;
        if (valid) bytes += static_cast<char>(high << 4 | low);
      }
      if (!valid) {
        return Error(Error::Kind::failure, "frame " + std::to_string(number) + ": " +
                                               zmtp::quote(piece) +
                                               " is not hex (0x and then two hex digits per byte)");
      }
      frames.push_back(std::move(bytes));
    }
    if (end == std::string_view::npos) return frames;
    line.remove_prefix(end + kFrameSeparator.size());
  }
}

// Layout: the number of frames, then each frame as its length and its bytes, all numbers as four
// bytes. The frames "ab" and "" take 4 + (4 + 2) + (4 + 0) = 14 bytes.
std::string format_raw(std::span<const std::string_view> frames) {
  std::size_t size = 4;
  for (auto frame : frames) size += 4 + frame.size();
  std::string out;
  out.reserve(size);
  put_u32(out, static_cast<std::uint32_t>(frames.size()));
  for (auto frame : frames) {
    put_u32(out, static_cast<std::uint32_t>(frame.size()));
    out.append(frame);
  }
  return out;
}

std::size_t RawReader::read(char* out, std::size_t size) {
  // A short read sets the stream's fail state, but gcount() still tells how many bytes came.
  // Counting those keeps offset_ exact for the positions named in failures.
  in_.read(out, static_cast<std::streamsize>(size));
  const auto got = static_cast<std::size_t>(in_.gcount());
  offset_ += got;
  return got;
}

// Reads one message as format_raw() lays it out. An empty optional means that the input ended
// between two messages; an end anywhere else is a failure. After a failure the stream may stand
// inside a message, where the next four bytes need not be a count.
zmtp::Result<std::optional<Frames>> RawReader::next() {
  const std::uint64_t start = offset_;
  const auto malformed = [&](std::uint64_t at, const std::string& reason) {
    return Error(Error::Kind::failure,
                 "malformed raw input at byte " + std::to_string(at) + ": " + reason);
  };
  const auto cut = [&] {
    return malformed(
        offset_, "the input ends inside the message that begins at byte " + std::to_string(start));
  };

  std::array<char, 4> size_bytes;
  const auto got = read(size_bytes.data(), size_bytes.size());
  // No byte at all is the clean end; one to three bytes are a message cut short.
  if (got == 0) return std::optional<Frames>();
  if (got < size_bytes.size()) return cut();
  const std::uint32_t count = get_u32(size_bytes);
  if (count == 0) return malformed(start, "a message of 0 frames (a message has at least one)");
  if (count > kMaxRawFrames) {
    return malformed(start, "a message of " + std::to_string(count) + " frames (at most " +
                                std::to_string(kMaxRawFrames) + ")");
  }

  Frames frames;
  // 64 bits wide, so that adding 32-bit lengths does not wrap. It sums the bodies alone, without
  // their four-byte lengths.
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t frame_start = offset_;
    if (read(size_bytes.data(), size_bytes.size()) < size_bytes.size()) return cut();
    const std::uint32_t length = get_u32(size_bytes);
    // Added and checked before the body is read, so an oversized frame is refused on its announced
    // length.
    total += length;
    if (total > max_bytes_) {
      return malformed(frame_start,
                       "a message of more than " + std::to_string(max_bytes_) + " bytes");
    }
    // A length announced is no storage granted: the body is read in pieces,
    // its string grown only with what came.
    std::string frame;
    // A length of 150000 is read as 65536, 65536 and 18928 bytes. A length of 0 skips the loop and
    // leaves an empty frame.
    while (frame.size() < length) {
      const std::size_t have = frame.size();
      const std::size_t piece = std::min<std::size_t>(length - have, kRawReadPiece);
      frame.resize(have + piece);
      if (read(frame.data() + have, piece) < piece) return cut();
    }
    frames.push_back(std::move(frame));
  }
  return std::optional<Frames>(std::move(frames));
}

namespace {

// A frame that is not hex is shown this far in its failure.
constexpr std::size_t kShownBytes = 64;

// How many of the last bytes of `pending` may still begin the separator, or
// be the carriage return that ends a line: these wait for the next byte.
std::size_t held_back(std::string_view pending) {
  // Called after the whole separator has been ruled out. In "a  | b" the second space releases the
  // first, which is content, and is itself held as the possible start.
  if (pending.ends_with(" |")) return 2;
  return pending.ends_with(' ') || pending.ends_with('\r') ? 1 : 0;
}

}  // namespace

LineReader::LineReader(std::istream& in, std::uint64_t max_content, std::uint64_t max_line,
                       std::string too_large_hint)
    : in_(in),
      max_content_(max_content),
      max_line_(max_line),
      too_large_hint_(std::move(too_large_hint)) {}

// Reads one line byte by byte and splits and decodes it on the way, so that the text of the whole
// line is never held. Bytes go from pending_ through take() to keep(), and end_frame() closes each
// frame. Except for a line that is too long, failures are reported only after the line's end, so
// the next call starts on a fresh line.
zmtp::Result<std::optional<Frames>> LineReader::next() {
  // Swapping with a temporary gives the memory back; clear() could keep the capacity of one large
  // message for the rest of the input.
  Frames().swap(frames_);
  std::string().swap(current_);
  frame_count_ = content_ = stored_ = 0;
  storing_ = true;
  not_hex_.reset();
  pending_.clear();
  start_frame();

  auto* buffer = in_.rdbuf();
  std::uint64_t length = 0;
  bool any = false;
  for (;;) {
    const auto next = buffer->sbumpc();
    if (next == std::char_traits<char>::eof()) {
      // Reading from the buffer directly bypasses the stream's state, so the end has to be marked
      // by hand.
      in_.setstate(std::ios::eofbit);
      // With `any` set, a last line without a line feed still counts as a line.
      if (!any) return std::optional<Frames>();
      break;
    }
    if (!any) ++line_number_;
    any = true;
    const char c = static_cast<char>(next);
    if (c == '\n') break;
    // The line feed is not counted, but a carriage return is. With a limit of 10, the tenth byte
    // passes and the eleventh fails.
    if (length++ >= max_line_) {
      return zmtp::Error(zmtp::Error::Kind::failure,
                         "line " + std::to_string(line_number_) + ": longer than " +
                             std::to_string(max_line_) + " bytes (3 times --max-size)");
    }
    pending_ += c;
    // Plain equality is enough, because whatever stood before a possible separator has already
    // been passed to take().
    if (pending_ == kFrameSeparator) {
      pending_.clear();
      end_frame();
    } else {
      const std::size_t settled = pending_.size() - held_back(pending_);
      for (std::size_t i = 0; i < settled; ++i) take(pending_[i]);
      pending_.erase(0, settled);
    }
    // High-water mark of the bytes held for a line: decoded content, undecided bytes and the
    // excerpt kept for a failure.
    most_held_ = std::max<std::uint64_t>(most_held_, stored_ + pending_.size() + shown_.size());
  }
  // Only a carriage return right before the line's end is dropped. A held " " or " |" turned out
  // not to begin a separator, so it is content.
  if (pending_.ends_with('\r')) pending_.pop_back();
  for (char c : pending_) take(c);
  pending_.clear();
  end_frame();

  const std::string where = "line " + std::to_string(line_number_);
  // A line can break several rules; the hex failure is reported first, then the number of frames,
  // then the size.
  if (not_hex_) return std::move(*not_hex_).wrap_plain(where);
  if (frame_count_ > kMaxRawFrames) {
    return zmtp::Error(zmtp::Error::Kind::failure,
                       where + ": a message of " + std::to_string(frame_count_) +
                           " frames (at most " + std::to_string(kMaxRawFrames) + ")");
  }
  // content_ goes on counting after storage has stopped, which is why the check can wait until
  // here. It counts decoded bytes: "0x4142" adds 2.
  if (content_ > max_content_) {
    return zmtp::Error(zmtp::Error::Kind::failure, where + ": a message of more than " +
                                                       std::to_string(max_content_) + " bytes" +
                                                       too_large_hint_);
  }
  return std::optional<Frames>(std::move(frames_));
}

void LineReader::start_frame() {
  frame_length_ = 0;
  hex_ = false;
  // -1 stands for no digit waiting, since 0 is a digit itself.
  high_ = -1;
  valid_hex_ = true;
  shown_.clear();
}

// Holds a frame's first two bytes in shown_ until they tell hex from text. For "0x4a" the mark is
// not kept, '4' waits in high_, and 'a' completes the byte 0x4a.
void LineReader::take(char c) {
  ++frame_length_;
  if (frame_length_ <= 2) {
    shown_ += c;
    if (frame_length_ < 2) return;
    hex_ = shown_ == kHexMark;
    if (!hex_) {
      keep(shown_[0]);
      keep(shown_[1]);
    }
    return;
  }
  if (!hex_) {
    keep(c);
    return;
  }
  // Before the validity check, so that the excerpt also shows the bad digit and what follows it.
  if (shown_.size() < kShownBytes) shown_ += c;
  if (!valid_hex_) return;
  const int digit = hex_digit(c);
  if (digit < 0) {
    valid_hex_ = false;
  } else if (high_ < 0) {
    high_ = digit;
  } else {
    keep(static_cast<char>(high_ << 4 | digit));
    high_ = -1;
  }
}

void LineReader::end_frame() {
  ++frame_count_;
  // take() was still waiting for a second byte, so this one has not been kept yet.
  if (frame_length_ == 1) keep(shown_[0]);  // a text frame of one byte
  // A digit left in high_ means an odd number of them. The last condition preserves the line's
  // first failure.
  if (hex_ && (!valid_hex_ || high_ >= 0) && !not_hex_) {
    const bool cut = frame_length_ > shown_.size();
    not_hex_ = Error(Error::Kind::failure, "frame " + std::to_string(frame_count_) + ": " +
                                               zmtp::quote(cut ? shown_ + "..." : shown_) +
                                               " is not hex (0x and then two hex digits per byte)");
  }
  // A line that fails keeps nothing more.
  if (not_hex_ || frame_count_ > kMaxRawFrames) drop();
  if (storing_) frames_.push_back(std::move(current_));
  // A moved-from string has no specified content, so it is emptied before the next frame.
  current_.clear();
  start_frame();
}

// Counts even when nothing is stored. Exactly max_content_ bytes are allowed; the next one
// discards the message.
void LineReader::keep(char byte) {
  if (++content_ > max_content_) drop();
  if (!storing_) return;
  current_ += byte;
  ++stored_;
}

// Frees what the line has stored so far; storing_ stays false until next() begins another line.
void LineReader::drop() {
  storing_ = false;
  Frames().swap(frames_);
  std::string().swap(current_);
  stored_ = 0;
}

// Reads one line without its line feed; a carriage return stays in. `end` is returned only if no
// byte came, so an empty line is still a line. On `too_long`, `line` holds the first `limit`
// bytes, the byte after them is consumed and the rest is unread.
LineRead read_line(std::istream& in, std::string& line, std::uint64_t limit) {
  line.clear();
  auto* buffer = in.rdbuf();
  bool any = false;
  for (;;) {
    const auto c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      return any ? LineRead::line : LineRead::end;
    }
    any = true;
    if (c == '\n') return LineRead::line;
    if (line.size() >= limit) return LineRead::too_long;
    line += static_cast<char>(c);
  }
}

std::uint64_t content_bytes(std::span<const std::string> frames) {
  std::uint64_t total = 0;
  for (const auto& frame : frames) total += frame.size();
  return total;
}

bool is_utf8(std::string_view text) {
  // Looser than is_printable_utf8(): controls pass, and json_string() escapes them where needed.
  return every_code_point(text, [](UChar32 c) { return !U_IS_SURROGATE(c); });
}

std::string to_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                                static_cast<std::uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 0x3F];
  }
  // One byte left gives two characters and "==", two give three and "=". "M" (0x4D) splits into 19
  // and 16, so it becomes "TQ==".
  if (const auto left = bytes.size() - i; left > 0) {
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (left == 2) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += left == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

namespace {

// Valid JSON needs only the controls escaped, but a record must also stay
// one line for every line splitter (Python's splitlines() breaks at U+0085,
// U+2028 and U+2029) and must not reorder the text around it on a terminal
// (the bidirectional controls), so those are escaped too.
bool escaped_in_json(UChar32 c) {
  return c < 0x20 || c == 0x85 || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string json_string(std::string_view utf8) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(utf8.size() + 2);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::int32_t i = 0;
  while (i < length) {
    // Remembers where the character begins, so that its original bytes can be copied below.
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 0 && escaped_in_json(c)) {
          out += "\\u";
          // Four digits suffice, as escaped_in_json() accepts nothing above U+2069: U+2028 becomes
          // 2, 0, 2, 8.
          for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(c >> shift) & 0x0F];
        } else {
          // Anything else, an ill-formed byte included, as it came.
          out.append(
              utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
  }
  out += '"';
  return out;
}

// The key tells a reader how to get the bytes back. A single byte 0xFF is not UTF-8 and gives
// {"base64":"/w=="}; that alphabet needs no escaping.
std::string json_frame(std::string_view frame) {
  if (is_utf8(frame)) return "{\"text\":" + json_string(frame) + "}";
  return "{\"base64\":\"" + to_base64(frame) + "\"}";
}

std::string format_json(std::span<const std::string_view> frames,
                        std::optional<std::string_view> time) {
  std::string out = "{";
  // Without a time the key is left out rather than written as null.
  if (time) out.append("\"time\":").append(json_string(*time)).append(",");
  out.append("\"frames\":[");
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) out += ',';
    out.append(json_frame(frames[i]));
  }
  out.append("]}");
  return out;
}

std::string format_time(const std::tm& local, std::chrono::microseconds fraction,
                        std::chrono::seconds utc_offset) {
  const auto offset_minutes = std::chrono::duration_cast<std::chrono::minutes>(utc_offset).count();
  // The sign is printed apart from the digits, because / and % on a negative number would both
  // give negative parts. An offset of -12600 s is -210 minutes, so 210 prints as "-03:30".
  const long east = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char text[64];
  // `fraction` has to lie within one second, or it would take more than the six digits.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld%c%02ld:%02ld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<long>(fraction.count()), offset_minutes < 0 ? '-' : '+',
                east / 60, east % 60);
  return text;
}

}  // namespace tap
