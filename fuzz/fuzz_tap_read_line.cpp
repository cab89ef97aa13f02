// The tap's line reader: how `quorvel-tap pub` cuts its standard input into
// lines under its bound. One input is a bound (its first byte), the size of
// the pieces the stream hands out (its second byte, so that lines cross the
// stream's buffer refills) and the stream (the rest). The reader must give
// the lines of a plain split at line feeds, a last line without one too, the
// end only at the stream's end, and "too long" for the first line past the
// bound, with no more than the bound stored and exactly one byte past it
// taken from the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>

#include "check.hpp"
#include "tap/forms.hpp"

namespace {

// The stream in pieces of `piece` bytes, each handed out only when the last
// is used up, without a copy.
class PiecewiseBuffer : public std::streambuf {
 public:
  PiecewiseBuffer(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {
    setg(begin(), begin(), begin());
  }
  // The stream's bytes taken so far.
  std::size_t taken() const { return static_cast<std::size_t>(gptr() - begin()); }

 protected:
  int_type underflow() override {
    if (egptr() == end()) return traits_type::eof();
    setg(begin(), egptr(), std::min(egptr() + piece_, end()));
    return traits_type::to_int_type(*gptr());
  }

 private:
  char* begin() const { return const_cast<char*>(data_.data()); }
  char* end() const { return begin() + data_.size(); }

  std::string_view data_;
  std::size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t limit = raw[0];
  const std::size_t piece = 1 + raw[1];
  const std::string_view stream(reinterpret_cast<const char*>(raw) + 2, size - 2);

  PiecewiseBuffer buffer(stream, piece);
  std::istream in(&buffer);
  std::string line;
  std::size_t at = 0;  // where the next line begins
  for (std::size_t number = 1;; ++number) {
    const auto read = tap::read_line(in, line, limit);
    fuzz::require(line.size() <= limit, "more stored than the bound", std::to_string(number));
    if (at == stream.size()) {
      fuzz::require(read == tap::LineRead::end, "no end at the stream's end",
                    std::to_string(number));
      fuzz::require(in.eof() && line.empty(), "the end leaves a line or no end of file");
      return 0;
    }
    const std::size_t feed = stream.find('\n', at);
    const std::string_view want =
        stream.substr(at, feed == std::string_view::npos ? std::string_view::npos : feed - at);
    if (want.size() > limit) {
      fuzz::require(read == tap::LineRead::too_long, "a line past the bound taken",
                    std::to_string(number));
      fuzz::require(line == want.substr(0, limit), "other bytes stored before the bound");
      fuzz::require(buffer.taken() == at + limit + 1,
                    "other than one byte past the bound taken from the stream");
      return 0;
    }
    fuzz::require(read == tap::LineRead::line, "a line within the bound not read",
                  std::to_string(number));
    fuzz::require(line == want, "a line read into other bytes", std::to_string(number));
    at = feed == std::string_view::npos ? stream.size() : feed + 1;
    fuzz::require(buffer.taken() == at, "other than the line and its line feed taken",
                  std::to_string(number));
  }
}
