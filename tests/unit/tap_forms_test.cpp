// The tap's message forms: which frames show as text, the exact lines and raw
// bytes written, that every message reads back from its line and its raw
// form unchanged, and the exact refusal of malformed input.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "allocation_watch.hpp"
#include "tap/forms.hpp"

namespace {

using namespace std::string_literals;
using tap::Frames;

// The views point into the strings of `frames`, which must stay alive and unchanged while they are
// used.
std::vector<std::string_view> Views(const Frames& frames) {
  return {frames.begin(), frames.end()};
}

TEST(TapForms, TextOnlyWhenPrintableAndUnambiguous) {
  struct Case {
    std::string frame;
    bool text;
  };
  // A text frame must not change how its line splits. "a |" followed by "b" would give "a | | b",
  // where the first separator already comes right after the a. A leading 0x would turn the frame
  // into hex on reading.
  const Case cases[] = {
      {"EURUSD", true},
      {"", true},
      {"1.08500 BUY", true},
      {"OPEN|EURUSD|0.10", true},  // a bare bar is no separator
      {"|", true},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", true},
      {"a\tb", false},
      {"line\n", false},
      {"\x01", false},
      {"\x7f", false},
      {"\xc2\x85", false},      // a C1 control
      {"\xe2\x80\x8b", false},  // zero width space: invisible
      {"\xff", false},          // no UTF-8
      {"\xc3", false},          // a cut sequence
      {"\xed\xa0\x80", false},  // a surrogate
      {"0x41", false},          // would read back as hex
      {"a | b", false},         // would read back as two frames
      {"| b", false},
      {"a |", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tap::shows_as_text(c.frame), c.text) << testing::PrintToString(c.frame);
}

TEST(TapForms, ExactLines) {
  struct Case {
    Frames frames;
    bool hex;
    std::string line;
  };
  // Hex is chosen frame by frame unless `hex` forces it for the whole line. "0x41" as text would
  // come back as "A", so its four characters go out as 30 78 34 31. One empty frame is an empty
  // line, two are a bare separator.
  const Case cases[] = {
      {{"EURUSD", "BUY", "1.08500"}, false, "EURUSD | BUY | 1.08500"},
      {{""}, false, ""},
      {{"", ""}, false, " | "},
      {{"A", "\x00\xff"s}, false, "A | 0x00ff"},
      {{"0x41"}, false, "0x30783431"},
      {{"a | b", "c"}, false, "0x61207c2062 | c"},
      {{"AB", ""}, true, "0x4142 | 0x"},
  };
  for (const auto& c : cases) {
    const auto views = Views(c.frames);
    EXPECT_EQ(tap::format_line(views, c.hex), c.line);
    const auto parsed = tap::parse_line(c.line);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(*parsed, c.frames) << c.line;
  }
}

TEST(TapForms, TypedLinesRead) {
  struct Case {
    std::string line;
    Frames frames;
  };
  // A bar without spaces stays inside its frame, hex digits may be in either case, a separator at
  // the end adds an empty frame, and a capital 0X is plain text.
  const Case cases[] = {
      {"EURUSD | BUY", {"EURUSD", "BUY"}},
      {"EURUSD|BUY", {"EURUSD|BUY"}},
      {"0xABcd | ", {"\xab\xcd", ""}},
      {"0x", {""}},
      {"0X41", {"0X41"}},
  };
  for (const auto& c : cases) {
    const auto parsed = tap::parse_line(c.line);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(*parsed, c.frames) << c.line;
  }
}

TEST(TapForms, BadHexIsRefusedWithItsFrame) {
  struct Case {
    std::string line;
    std::string text;
  };
  // The 0x prefix commits a frame to hex: an odd digit count or a space inside is refused rather
  // than taken as text. Frames are counted from 1.
  const Case cases[] = {
      {"0xZZ", "frame 1: \"0xZZ\" is not hex (0x and then two hex digits per byte)"},
      {"A | 0x123", "frame 2: \"0x123\" is not hex (0x and then two hex digits per byte)"},
      {"A | B | 0x4 1", "frame 3: \"0x4 1\" is not hex (0x and then two hex digits per byte)"},
  };
  for (const auto& c : cases) {
    const auto parsed = tap::parse_line(c.line);
    ASSERT_FALSE(parsed) << c.line;
    EXPECT_EQ(parsed.error().text(), c.text);
  }
}

// Frames built from the characters that make lines ambiguous (spaces, bars,
// "0x", invalid and valid UTF-8, line feeds) must all read back as they were.
TEST(TapForms, EveryMessageReadsBackFromItsLineAndRawForm) {
  // The s suffix keeps the zero byte and what follows it. \xc3 and \xa9 are drawn separately, so
  // they form a valid character when they meet in that order and broken UTF-8 otherwise.
  const std::string alphabet = " |0xa\n\x00\xc3\xa9"s;
  // The fixed seed, used with plain remainders instead of a library distribution, gives the same
  // messages on each run, so a failure can be repeated.
  std::mt19937 random(20261214);
  std::string raw_stream;
  std::vector<Frames> messages;
  for (int i = 0; i < 5000; ++i) {
    Frames frames(1 + random() % 4);
    for (auto& frame : frames)
      for (auto n = random() % 7; n > 0; --n) frame += alphabet[random() % alphabet.size()];
    const auto views = Views(frames);
    for (bool hex : {false, true}) {
      const std::string line = tap::format_line(views, hex);
      // A line feed inside a frame would split the message in two for a reader of lines; such
      // frames must come out in hex.
      ASSERT_EQ(line.find('\n'), std::string::npos) << testing::PrintToString(frames);
      const auto parsed = tap::parse_line(line);
      ASSERT_TRUE(parsed) << parsed.error().text();
      ASSERT_EQ(*parsed, frames) << line;
    }
    // The messages are joined without a separator, so one wrong length would shift whatever is
    // read after it.
    raw_stream += tap::format_raw(views);
    messages.push_back(std::move(frames));
  }
  std::istringstream in(raw_stream);
  tap::RawReader reader(in);
  for (const auto& frames : messages) {
    const auto read = reader.next();
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_TRUE(read->has_value());
    ASSERT_EQ(**read, frames);
  }
  // Input that ends on a message boundary is a normal end: a result without a message, not an
  // error.
  const auto end = reader.next();
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_FALSE(end->has_value());
}

TEST(TapForms, ExactRawBytes) {
  const Frames frames = {"AB", ""};
  // The count and the lengths take four bytes each, high byte first. The literal is broken before
  // AB because a hex escape swallows the hex digits that follow, and \x02AB would be a single
  // escape.
  EXPECT_EQ(tap::format_raw(Views(frames)),
            "\0\0\0\x02\0\0\0\x02"
            "AB\0\0\0\0"s);
}

TEST(TapForms, MalformedRawInputIsRefusedWithWhere) {
  const std::string good = "\0\0\0\x01\0\0\0\x02OK"s;  // 10 bytes
  struct Case {
    const char* name;
    std::string stream;
    std::string text;
  };
  // A cut is reported where the input ends, 10 + 4 + 1 = 15 in a length; a bad number where it
  // begins, 10 + 4 + 4 + 1 = 19 for the second length in TooLarge. There 1 + 0xffffffff would wrap
  // to 0 in 32 bits. "EURU" read as a count is 0x45555255 = 1163219541.
  const Case cases[] = {
      {"CutInTheCount", good + "\0\0"s,
       "malformed raw input at byte 12: the input ends inside the message that begins at byte 10"},
      {"CutInALength", good + "\0\0\0\x01\0"s,
       "malformed raw input at byte 15: the input ends inside the message that begins at byte 10"},
      {"CutInABody",
       good + "\0\0\0\x01\0\0\0\x05"
              "ab"s,
       "malformed raw input at byte 20: the input ends inside the message that begins at byte 10"},
      {"NoFrames", good + "\0\0\0\0"s,
       "malformed raw input at byte 10: a message of 0 frames (a message has at least one)"},
      {"TooManyFrames", good + "\x80\0\0\0"s,
       "malformed raw input at byte 10: a message of 2147483648 frames (at most 1000000)"},
      {"TooLarge", good + "\0\0\0\x02\0\0\0\x01X\xff\xff\xff\xff"s,
       "malformed raw input at byte 19: a message of more than 16777216 bytes"},
      {"LineInsteadOfRaw", "EURUSD | BUY\n",
       "malformed raw input at byte 0: a message of 1163219541 frames (at most 1000000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.stream);
    tap::RawReader reader(in);
    if (c.stream.starts_with(good)) {
      const auto first = reader.next();
      ASSERT_TRUE(first && first->has_value());
      EXPECT_EQ(**first, Frames{"OK"});
    }
    const auto next = reader.next();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().text(), c.text);
  }
}

TEST(TapForms, RawReaderTakesItsBound) {
  std::istringstream in(
      "\0\0\0\x01\0\0\0\x04"
      "1234"
      "\0\0\0\x01\0\0\0\x05"
      "12345"s);
  // The bound is inclusive: 4 bytes pass, 5 do not. The first message takes 12 bytes and the
  // second count 4 more, so the refused length begins at byte 16.
  tap::RawReader reader(in, 4);
  const auto first = reader.next();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, Frames{"1234"});
  const auto second = reader.next();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "malformed raw input at byte 16: a message of more than 4 bytes");
}

// A frame's announced length is no storage granted: a stream that
// announces the largest message and sends a few bytes of it costs only
// those bytes, and a large frame that does come whole reads as before.
TEST(TapForms, RawReaderStoresWhatCameNotWhatWasAnnounced) {
  // 0x01000000 is 16777216, exactly the default bound, so the length alone is no ground for
  // refusal and the reader goes on to the body.
  const std::string announced_whole = "\0\0\0\x01\x01\0\0\0"s;  // one frame of 16 MiB
  {
    std::istringstream in(announced_whole + "0123456789");
    tap::RawReader reader(in);
    {
      test::AllocationWatch watch;
      const auto next = reader.next();
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().text(),
                "malformed raw input at byte 18: the input ends inside the message that begins "
                "at byte 0");
    }
    // 256 KiB is a 64th of the announced 16 MiB, so storage reserved at the announced size would
    // fail here.
    EXPECT_LE(test::largest_allocation(), std::size_t{256} * 1024);
  }
  // Several pieces' worth, each piece landing where it belongs.
  std::string whole(300'000, 'x');
  // A mark every 1,000 bytes shows up a piece that landed in the wrong place. The cast wraps past
  // 255: offset 299,000 gets 299 - 256 = 43.
  for (std::size_t at = 0; at < whole.size(); at += 1'000)
    whole[at] = static_cast<char>(at / 1'000);
  std::istringstream in("\0\0\0\x01\0\x04\x93\xe0"s + whole);
  tap::RawReader reader(in);
  const auto next = reader.next();
  ASSERT_TRUE(next && next->has_value());
  ASSERT_EQ((*next)->size(), 1u);
  EXPECT_TRUE((**next)[0] == whole);
}

TEST(TapForms, LinesAreReadUpToTheirBound) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> lines;  // read before the last result
    tap::LineRead last;
  };
  // The bound of 5 does not count the line feed, so "abcde\n" fits. A last line without a line
  // feed is still a line, and "\n\n" is two empty lines, not three.
  const Case cases[] = {
      {"Empty", "", {}, tap::LineRead::end},
      {"OneLine", "abc\n", {"abc"}, tap::LineRead::end},
      {"LastLineWithoutLineFeed", "abc\nde", {"abc", "de"}, tap::LineRead::end},
      {"EmptyLines", "\n\n", {"", ""}, tap::LineRead::end},
      {"AtTheBound", "abcde\n", {"abcde"}, tap::LineRead::end},
      {"PastTheBound", "ab\nabcdef\n", {"ab"}, tap::LineRead::too_long},
      {"PastTheBoundWithoutLineFeed", "abcdefghij", {}, tap::LineRead::too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.stream);
    // One buffer serves all reads of a case, so read_line() must replace what the previous line
    // left in it.
    std::string line;
    for (const auto& want : c.lines) {
      ASSERT_EQ(tap::read_line(in, line, 5), tap::LineRead::line);
      EXPECT_EQ(line, want);
    }
    EXPECT_EQ(tap::read_line(in, line, 5), c.last);
    // Nothing past the bound is kept.
    EXPECT_LE(line.size(), 5u);
  }
}

TEST(TapForms, JsonFramesAreTextWhereValidUtf8ElseBase64) {
  struct Case {
    std::string frame;
    std::string json;
  };
  const Case cases[] = {
      {"EURUSD", R"({"text":"EURUSD"})"},
      {"", R"({"text":""})"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "{\"text\":\"caf\xc3\xa9 \xe6\x97\xa5\"}"},
      {"say \"hi\"\\", R"({"text":"say \"hi\"\\"})"},
      {"a\tb\nc\rd\x01\x1f\x7f", "{\"text\":\"a\\tb\\nc\\rd\\u0001\\u001f\x7f\"}"},
      {"\0"s, R"({"text":"\u0000"})"},
      // Line splitters and bidirectional controls, escaped so that a record
      // stays one line and reads in order; their neighbours are not.
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c\xc2\x85"
       "d",
       R"({"text":"a\u2028b\u2029c\u0085d"})"},
      {"\xe2\x80\xae"
       "txt.exe\xe2\x81\xa6\xe2\x81\xa9\xd8\x9c\xe2\x80\x8f",
       R"({"text":"\u202etxt.exe\u2066\u2069\u061c\u200f"})"},
      {"\xe2\x80\xa7\xe2\x80\xaf\xc2\x84", "{\"text\":\"\xe2\x80\xa7\xe2\x80\xaf\xc2\x84\"}"},
      {"\xff", R"({"base64":"/w=="})"},
      {"\x00\xff"s, R"({"base64":"AP8="})"},
      {"\xc3", R"({"base64":"ww=="})"},                  // a cut sequence
      {"\xed\xa0\x80", R"({"base64":"7aCA"})"},          // a surrogate
      {"\xc0\xaf", R"({"base64":"wK8="})"},              // an overlong slash
      {"\xf4\x90\x80\x80", R"({"base64":"9JCAgA=="})"},  // past U+10FFFF
  };
  for (const auto& c : cases)
    EXPECT_EQ(tap::json_frame(c.frame), c.json) << testing::PrintToString(c.frame);
}

TEST(TapForms, Base64) {
  // Three bytes make four characters. "f" has 8 bits, cut into 25 and 32, which are Z and g, and
  // two = fill up the group. The last row has bytes above 0x7f and yields the values 62 and 63, +
  // and /.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(tap::to_base64(bytes), text) << bytes;
}

TEST(TapForms, JsonMessages) {
  // Without the s suffix the second frame would end at its zero byte and be empty.
  const Frames frames = {"EURUSD", "\x00\xff"s};
  EXPECT_EQ(tap::format_json(Views(frames)), R"({"frames":[{"text":"EURUSD"},{"base64":"AP8="}]})");
  EXPECT_EQ(tap::format_json(Views(frames), "2026-12-15T07:24:11.000001+05:30"),
            R"({"time":"2026-12-15T07:24:11.000001+05:30","frames":[{"text":"EURUSD"},)"
            R"({"base64":"AP8="}]})");
}

TEST(TapForms, TimesToTheMicrosecondWithTheirOffset) {
  std::tm local{};
  // std::tm counts years from 1900 and months from 0, so month 11 is December.
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 5;
  local.tm_hour = 7;
  local.tm_min = 4;
  local.tm_sec = 9;
  using namespace std::chrono;
  EXPECT_EQ(tap::format_time(local, microseconds(123456), seconds(5 * 3600 + 30 * 60)),
            "2026-12-05T07:04:09.123456+05:30");
  // Small microsecond counts are padded to six digits, and a zero offset is written +00:00, not Z.
  EXPECT_EQ(tap::format_time(local, microseconds(7), seconds(0)),
            "2026-12-05T07:04:09.000007+00:00");
  // The sign is written once, for hours and minutes together. In C++ the remainder of a negative
  // number is negative, so splitting -12,600 seconds without taking its absolute value would give
  // -30 minutes.
  EXPECT_EQ(tap::format_time(local, microseconds(999999), seconds(-(3 * 3600 + 30 * 60))),
            "2026-12-05T07:04:09.999999-03:30");
}

}  // namespace

namespace {

// Lines of the characters that matter to the line form, a carriage return
// among them, read by LineReader from one stream must give what parse_line
// gives each line whole, failures included.
TEST(TapLineReader, ReadsEveryLineAsParseLineDoes) {
  const std::string alphabet = " |0xaF9g\r\xc3\xa9"s;
  std::mt19937 random(20270103);
  std::string stream;
  std::vector<std::string> lines;
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    for (auto n = random() % 12; n > 0; --n) line += alphabet[random() % alphabet.size()];
    stream += line + "\n";
    lines.push_back(std::move(line));
  }
  std::istringstream in(stream);
  tap::LineReader reader(in, 1 << 20, 3 << 20);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string whole = lines[i];
    if (whole.ends_with('\r')) whole.pop_back();
    const auto expected = tap::parse_line(whole);
    const auto got = reader.next();
    const std::string where = "line " + std::to_string(i + 1);
    if (!expected) {
      ASSERT_FALSE(got) << testing::PrintToString(lines[i]);
      ASSERT_EQ(got.error().text(), where + ": " + expected.error().text());
    } else {
      ASSERT_TRUE(got) << got.error().text() << " for " << testing::PrintToString(lines[i]);
      ASSERT_TRUE(got->has_value());
      ASSERT_EQ(**got, *expected) << testing::PrintToString(lines[i]);
    }
  }
  const auto end = reader.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

// Each failure in its order (length, hex, frames, size), and what is held
// meanwhile: the content up to its bound and a few bytes, never the line.
TEST(TapLineReader, FailsInOrderAndHoldsNoMoreThanOneMessage) {
  struct Case {
    const char* name;
    std::string stream;
    std::string text;  // of the last line's failure; empty: it is read
  };
  const std::string not_hex = " is not hex (0x and then two hex digits per byte)";
  const Case cases[] = {
      {"past the line's bound", "EURUSD\n" + std::string(31, 'x') + "\n",
       "line 2: longer than 30 bytes (3 times --max-size)"},
      {"at both bounds", "0x" + std::string(20, 'a') + " | 0x | \n", ""},
      {"past the content's bound", "0123456789 | A\n",
       "line 1: a message of more than 10 bytes (hint)"},
      {"bad hex before the content's bound", "0xZZ | " + std::string(20, 'x') + "\n",
       "line 1: frame 1: \"0xZZ\"" + not_hex},
      {"a long frame that is not hex, shown in part", "0x" + std::string(25, 'g') + "\n",
       "line 1: frame 1: \"0x" + std::string(25, 'g') + "\"" + not_hex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.stream);
    tap::LineReader reader(in, 10, 30, " (hint)");
    std::string text;
    for (;;) {
      auto next = reader.next();
      if (!next) text = next.error().text();
      if (!next || !next->has_value()) break;
    }
    EXPECT_EQ(text, c.text);
  }

  // A frame that is not hex is shown up to its first 64 bytes.
  {
    std::istringstream in("0x" + std::string(100, 'g') + "\n");
    tap::LineReader reader(in, 1000, 3000);
    const auto got = reader.next();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "line 1: frame 1: \"0x" + std::string(62, 'g') + "...\"" + not_hex);
  }
  // A line far past its content's bound holds the bound, not the line; a
  // whole message in hex holds its bytes, not their digits.
  const std::pair<std::string, bool> lines[] = {{std::string(1'000'000, 'x'), false},
                                                {"0x" + std::string(2000, 'a'), true}};
  for (const auto& [line, read] : lines) {
    std::istringstream in(line + "\n");
    tap::LineReader reader(in, 1000, 3'000'000);
    EXPECT_EQ(reader.next().ok(), read) << line.substr(0, 4);
    EXPECT_LE(reader.most_held(), 1000u + 64 + 2) << line.substr(0, 4);
  }
}

}  // namespace
