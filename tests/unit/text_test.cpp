// The layer's small text helpers: the failure value (its kind survives
// wrapping), quoting, the endpoint identity's UUID form, the log line and
// the same line as the text of a Windows Event Log record.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

#include "zmtp/codec/error.hpp"
#include "zmtp/log/console.hpp"
#include "zmtp/endpoints/identity.hpp"

namespace {

using namespace std::string_literals;

// A bound passed decides the "dropped peer" line, also when it is carried
// inside other failures; nothing else does.
TEST(Error, KindSurvivesWrapping) {
  // past_bound states whether the error's kind must be limit; text is the full message, with the
  // outermost wrapping first.
  struct Case {
    const char* name;
    zmtp::Error error;
    std::string text;
    bool past_bound;
  };
  // wrap puts \"zmtp: \" before its words and wrap_plain does not; both join the inner text after
  // a colon. So EOF becomes \"could not read ZMTP greeting: EOF\" and then \"zmtp: could not recv
  // greeting: could not read ZMTP greeting: EOF\". The large bounds are passed in bytes but shown
  // in MiB: 32 << 20 is 33554432 bytes and reads \"32 MiB\".
  const Case cases[] = {
      {"Eof", zmtp::errors::eof(), "EOF", false},
      {"UnexpectedEof", zmtp::errors::unexpected_eof(), "unexpected EOF", false},
      {"Overflow", zmtp::errors::overflow(), "zmtp: overflow", false},
      {"Timeout", zmtp::errors::timed_out(), "i/o timeout", false},
      {"WrappedEof",
       zmtp::errors::eof()
           .wrap_plain("could not read ZMTP greeting")
           .wrap("could not recv greeting"),
       "zmtp: could not recv greeting: could not read ZMTP greeting: EOF", false},
      {"ClosedConnection", zmtp::errors::closed_connection(),
       "zmtp: read/write on closed connection", false},
      {"TooLarge", zmtp::errors::message_too_large(64), "zmtp: message larger than 64 bytes", true},
      {"WrappedTooLarge", zmtp::errors::message_too_large(64).wrap("could not read recv cmd"),
       "zmtp: could not read recv cmd: zmtp: message larger than 64 bytes", true},
      {"StoppedReading", zmtp::errors::stopped_reading(32 << 20),
       "zmtp: stopped reading with more than 32 MiB unwritten", true},
      {"FellBehind", zmtp::errors::fell_behind(512 << 20), "zmtp: fell more than 512 MiB behind",
       true},
      {"UnreadReplies", zmtp::errors::unread_replies(1024),
       "zmtp: left more than 1024 heartbeat replies unread", true},
      {"TopicsTooLarge", zmtp::errors::topics_too_large(16 << 20),
       "zmtp: subscriptions hold more than 16 MiB", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.kind() == zmtp::Error::Kind::limit, c.past_bound);
  }
}

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    std::string input, quoted;
  };
  // The s suffix on the NUL literal matters: built from a plain char pointer, the string would end
  // before that byte. Valid UTF-8 passes through unchanged, while a stray or cut-off byte becomes
  // a \\x escape.
  const Case cases[] = {
      {"", R"("")"},
      {"SUB", R"("SUB")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x01\x7F"s + "\0"s, R"("\x01\x7f\x00")"},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
      // Bytes that are not UTF-8 must not reach the console raw.
      {"\xFF", R"("\xff")"},
      {"a\xC3", R"("a\xc3")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(zmtp::quote(c.input), c.quoted);
  }
}

TEST(Identity, IsVersion4VariantRfc4122) {
  struct Case {
    std::uint8_t fill;
    std::string uuid;
  };
  // Two places do not follow the fill. The high half of byte 6 becomes 4, and the top two bits of
  // byte 8 become binary 10, so 0xFF turns into 0xbf and 0x5A into 0x9a.
  const Case cases[] = {
      {0x00, "00000000-0000-4000-8000-000000000000"},
      {0xFF, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0x5A, "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 16> bytes;
    bytes.fill(c.fill);
    EXPECT_EQ(zmtp::format_uuid_v4(bytes), c.uuid);
  }
  std::array<std::uint8_t, 16> counting;
  // Gives the bytes 0x00, 0x11 up to 0xff (15 * 17 = 255), all different, so a swapped byte or
  // misplaced dash shows. Byte 6 changes from 0x66 to 0x46; byte 8, 0x88, already has the right
  // top bits.
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(zmtp::format_uuid_v4(counting), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(Identity, FreshFromTheRandomSource) {
  auto first = zmtp::make_identity();
  auto second = zmtp::make_identity();
  // Both results are dereferenced below, so a failure of the random source must end the test here.
  ASSERT_TRUE(first && second);
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(*first, form)) << *first;
  EXPECT_NE(*first, *second);
}

// Sets (or with nothing, removes) TZ and makes the C library read it again.
void set_zone(const char* zone) {
#if defined(_WIN32)
  ::_putenv_s("TZ", zone ? zone : "");
  ::_tzset();
#else
  // The final 1 makes setenv replace a value that is already there.
  zone ? ::setenv("TZ", zone, 1) : ::unsetenv("TZ");
  ::tzset();
#endif
}

// Local time, so the zone is pinned to UTC for the duration.
class LogLine : public testing::Test {
 protected:
  // The old value is copied before TZ is changed, because the pointer from getenv may not stay
  // valid after the environment is modified.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    set_zone("UTC");
  }
  // A null pointer makes set_zone remove TZ, which restores the state in which it was not set at
  // all.
  void TearDown() override { set_zone(saved_ ? saved_->c_str() : nullptr); }
  std::optional<std::string> saved_;
};

TEST_F(LogLine, DateTimeMessageAndOneLineFeed) {
  struct Case {
    std::time_t when;
    std::string message, line;
  };
  // A line feed is added unless the message already ends with one; inner line feeds stay. The time
  // is passed in, so each line is fixed: 1700000000 is 2023/11/14 22:13:20 in UTC.
  const Case cases[] = {
      {0, "start", "1970/01/01 00:00:00 start\n"},
      {1700000000, "Receive error: EOF", "2023/11/14 22:13:20 Receive error: EOF\n"},
      {1704164645, "padded", "2024/01/02 03:04:05 padded\n"},
      {1704164645, "ends with a line feed\n", "2024/01/02 03:04:05 ends with a line feed\n"},
      {1704164645, "two\nlines", "2024/01/02 03:04:05 two\nlines\n"},
      {1704164645, "", "2024/01/02 03:04:05 \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(zmtp::format_log_line(c.message, c.when), c.line);
  }
}

// A line as the Windows service records it: the same text, as UTF-16.
TEST(EventLogText, Utf16WithoutTheLineFeedAndNothingThatCutsTheString) {
  struct Case {
    const char* name;
    std::string line;
    std::u16string text;
  };
  // U+1F4C8 lies outside the BMP and takes two UTF-16 units, D83D DCC8. A NUL becomes U+FFFD
  // because it would otherwise end the string early, and the cut two-byte sequence yields a single
  // U+FFFD.
  const Case cases[] = {
      {"log line", "2024/01/02 03:04:05 Receive error: EOF\n",
       u"2024/01/02 03:04:05 Receive error: EOF"},
      {"no line feed", "zmtp: dropped", u"zmtp: dropped"},
      {"only the last line feed goes", "two\nlines\n", u"two\nlines"},
      {"empty", "\n", u""},
      {"banner arrow", "(5567) \xE2\x94\x80\xE2\x94\x80> Slaves\n", u"(5567) \u2500\u2500> Slaves"},
      {"outside the BMP", "\xF0\x9F\x93\x88 up", u"\U0001F4C8 up"},
      {"invalid byte",
       "a\xFF"
       "b",
       u"a\uFFFDb"},
      {"cut sequence", "a\xE2\x94", u"a\uFFFD"},
      {"NUL", "peer \"a"s + '\0' + "b\"", u"peer \"a\uFFFDb\""},
      {"percent signs stay", "100% %1 %%", u"100% %1 %%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zmtp::event_log_text(c.line), c.text);
  }
}

TEST(EventLogText, LongLineIsCutToTheLimitWithAnEllipsisAndNoHalfPair) {
  // The limit counts UTF-16 units, not bytes or characters, and the final line feed is removed
  // before counting.
  const std::size_t limit = zmtp::kEventTextLimit;
  const std::string fits(limit, 'x');
  EXPECT_EQ(zmtp::event_log_text(fits + "\n"), std::u16string(limit, u'x'));

  const auto cut = zmtp::event_log_text(std::string(limit + 1, 'x'));
  // The ellipsis counts towards the limit: limit - 1 letters plus one unit make exactly limit.
  EXPECT_EQ(cut, std::u16string(limit - 1, u'x') + u"\u2026");

  // A character outside the BMP straddling the cut goes whole.
  const auto paired = zmtp::event_log_text(std::string(limit - 2, 'x') + "\xF0\x9F\x93\x88yy");
  // Room for limit - 1 units remains before the ellipsis, and the letters use limit - 2. One unit
  // is left, which would hold half of the pair, so the result ends one unit short of the limit.
  EXPECT_EQ(paired, std::u16string(limit - 2, u'x') + u"\u2026");
}

}  // namespace
