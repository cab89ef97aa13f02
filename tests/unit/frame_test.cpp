// Frames on the wire: the canonical encoding of a message (short form up to
// 255 bytes, long from 256, MORE on all frames but the last, COMMAND never
// set), and the incremental decoder: the forms it accepts, "overflow", where a
// stream may end with "EOF" and where it is "unexpected EOF", chunking that
// must not matter, and memory that follows the bytes received rather than the
// sizes announced.
#include "zmtp/codec/frame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "allocation_watch.hpp"
#include "codec_bytes.hpp"
#include "zmtp/codec/message.hpp"
#include "zmtp/codec/read_buffer.hpp"

namespace {

using namespace std::string_view_literals;
using namespace std::string_literals;
using test::long_size;
using zmtp::Message;

// What a decoder made of a whole stream: its messages (frames, command mark,
// canonical wire form), then either its failure or what the end of the
// stream stands for.
struct Outcome {
  struct Received {
    std::vector<std::string> frames;
    bool command;
    std::string wire;
    bool operator==(const Received&) const = default;
  };
  std::vector<Received> messages;
  std::string end;          // failure text, or the end_of_stream() text
  bool past_bound = false;  // the failure cuts a member off with a line
  bool operator==(const Outcome&) const = default;
};

// How a reader treats its buffer between reads.
enum class Between { keeps_it, lets_go };

// Reads `stream` as a connection does: reads of `chunk` bytes (0: as much
// as the buffer takes) into a read buffer of `buffer_size` bytes, each
// message taken as soon as it is whole and held on, as a subscriber's queue
// holds it, so that the buffer it lies in stays in use and the next read
// goes after it or into a fresh buffer. A reader that `lets_go` of its
// buffer after each read (one that waits for input holding none) must hold
// none then, a message part-way included.
// Bounds as an endpoint sets them on its connections; none by default.
struct Limits {
  std::size_t size = SIZE_MAX;  // limit_message_size
  std::size_t drop = SIZE_MAX;  // drop_non_subscriptions_beyond
};

Outcome decode(std::string_view stream, std::size_t chunk = 0, std::size_t buffer_size = 256,
               Limits limits = {}, Between between = Between::keeps_it) {
  zmtp::ReadBuffer buffer(buffer_size);
  buffer.limit_message_size(limits.size);
  buffer.drop_non_subscriptions_beyond(limits.drop);
  Outcome out;
  std::vector<Message> held;
  // The messages held must be as they were read, whatever was read after.
  const auto ended = [&](const zmtp::Error& end) {
    out.end = end.text();
    out.past_bound = end.kind() == zmtp::Error::Kind::limit;
    for (std::size_t i = 0; i < held.size(); ++i)
      if (test::text(held[i].wire()) != out.messages[i].wire)
        out.end = "message " + std::to_string(i + 1) + " changed by a later read";
    return out;
  };
  bool kept_buffer = false;
  test::read_through(
      buffer, test::bytes(stream), chunk,
      [&](Message msg) {
        std::vector<std::string> frames;
        for (auto frame : msg.frames()) frames.emplace_back(frame);
        out.messages.push_back({frames, msg.command(), test::text(msg.wire())});
        held.push_back(std::move(msg));
      },
      [&] {
        if (between == Between::lets_go) {
          buffer.let_go_if_decoded();
          kept_buffer = buffer.holds_buffer();
        }
        return !kept_buffer;
      });
  if (const auto& failure = buffer.failure()) return ended(*failure);
  if (kept_buffer)
    return ended(zmtp::Error(zmtp::Error::Kind::failure, "kept its buffer between reads"));
  return ended(buffer.end_of_stream());
}

std::string body(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

TEST(MessageEncoding, ShortLongAndMore) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::string wire;
  };
  const Case cases[] = {
      {"Empty", {""}, "\x00\x00"s},
      {"Short255", {body(255)}, "\x00\xFF"s + body(255)},
      {"Long256", {body(256)}, "\x02\x00\x00\x00\x00\x00\x00\x01\x00"s + body(256)},
      {"Long65536", {body(65536)}, "\x02"s + long_size(65536) + body(65536)},
      {"MoreOnAllButLast",
       {"a", "", "bc"},
       "\x01\x01"
       "a\x01\x00\x00\x02"
       "bc"s},
      {"MoreWithLong", {body(256), "x"}, "\x03"s + long_size(256) + body(256) + "\x00\x01x"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Message msg = Message::from_frames(c.frames);
    EXPECT_EQ(test::text(msg.wire()), c.wire);
    EXPECT_EQ(msg.size(), c.frames.size());
    const auto frames = msg.frames();
    ASSERT_EQ(frames.size(), c.frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i], c.frames[i]);
      EXPECT_EQ(msg.frame(i), c.frames[i]);
    }
  }
}

TEST(MessageEncoding, CommandMarkNeverReachesTheWire) {
  const Message msg = Message::from_frames({"\x04PING"sv}, true);
  EXPECT_TRUE(msg.command());
  EXPECT_EQ(test::text(msg.wire()), "\x00\x05\x04PING"sv);
}

TEST(MessageEncoding, NoFramesSendsNothing) {
  const Message msg = Message::from_frames(std::vector<std::string>{});
  EXPECT_TRUE(msg.empty());
  EXPECT_TRUE(msg.wire().empty());
  EXPECT_TRUE(Message().wire().empty());
}

// One stream, one expected message: the forms a peer may use and the
// canonical form we forward.
struct Accepted {
  const char* name;
  std::string stream;
  std::vector<std::string> frames;
  bool command;
  std::string wire;
};

// Cases show by name in test listings and failures.
void PrintTo(const Accepted& c, std::ostream* os) {
  *os << c.name;
}

class DecoderAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(DecoderAccepts, TheCanonicalMessage) {
  const auto& c = GetParam();
  const Outcome outcome = decode(c.stream);
  ASSERT_EQ(outcome.messages.size(), 1u) << outcome.end;
  EXPECT_EQ(outcome.messages[0], (Outcome::Received{c.frames, c.command, c.wire}));
  EXPECT_EQ(outcome.end, "EOF");
}

// Read into a connection's buffer, a message whose headers are already
// canonical is a slice of that buffer; any other is its canonical copy, made
// in a block of its own.
TEST_P(DecoderAccepts, AsASliceOfTheReadBufferOnlyWhenAlreadyCanonical) {
  const auto& c = GetParam();
  zmtp::ReadBuffer buffer(std::max<std::size_t>(c.stream.size(), 256));  // in one read
  std::vector<Message> messages;
  test::read_through(buffer, test::bytes(c.stream), 0,
                     [&](Message msg) { messages.push_back(std::move(msg)); });
  ASSERT_EQ(messages.size(), 1u);
  const Message& msg = messages[0];
  EXPECT_EQ(test::text(msg.wire()), c.wire);
  EXPECT_EQ(msg.owns_its_block(), c.stream != c.wire);
  EXPECT_EQ(msg.owner()->frame_count() == 0, c.stream == c.wire);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecoderAccepts,
    testing::Values(
        Accepted{"EmptyBody", "\x00\x00"s, {""}, false, "\x00\x00"s},
        Accepted{"Short255", "\x00\xFF"s + body(255), {body(255)}, false, "\x00\xFF"s + body(255)},
        Accepted{"Long256",
                 "\x02"s + long_size(256) + body(256),
                 {body(256)},
                 false,
                 "\x02"s + long_size(256) + body(256)},
        Accepted{"LongFormFor5Bytes",
                 "\x02"s + long_size(5) + "hello",
                 {"hello"},
                 false,
                 "\x00\x05hello"s},
        Accepted{"LongFormForEmpty", "\x02"s + long_size(0), {""}, false, "\x00\x00"s},
        Accepted{"HighBitsIgnored",
                 "\xF8\x03"
                 "abc"s,
                 {"abc"},
                 false,
                 "\x00\x03"
                 "abc"s},
        Accepted{"HighBitsWithMore",
                 "\xF9\x01"
                 "a\xF8\x01"
                 "b"s,
                 {"a", "b"},
                 false,
                 "\x01\x01"
                 "a\x00\x01"
                 "b"s},
        Accepted{"EmptyFramesKeptInPlace",
                 "\x01\x00\x01\x01"
                 "a\x01\x00\x00\x00"s,
                 {"", "a", "", ""},
                 false,
                 "\x01\x00\x01\x01"
                 "a\x01\x00\x00\x00"s},
        Accepted{
            "CommandMarkCleared", "\x04\x05\x04PING"s, {"\x04PING"}, true, "\x00\x05\x04PING"s},
        Accepted{"CommandOnLaterFrame",
                 "\x01\x01"
                 "a\x04\x01"
                 "b"s,
                 {"a", "b"},
                 true,
                 "\x01\x01"
                 "a\x00\x01"
                 "b"s},
        Accepted{"CommandWithMoreContinues",
                 "\x05\x01"
                 "a\x00\x01"
                 "b"s,
                 {"a", "b"},
                 true,
                 "\x01\x01"
                 "a\x00\x01"
                 "b"s},
        Accepted{"LongCommandWithMore",
                 "\x07"s + long_size(1) + "a\x00\x00"s,
                 {"a", ""},
                 true,
                 "\x01\x01"
                 "a\x00\x00"s}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the stream ends decides the failure: "EOF" where a piece was due to
// begin, "unexpected EOF" inside one. Neither is a bound passed: the
// connection ends without a "dropped peer" line.
struct Ending {
  const char* name;
  std::string stream;
  std::size_t messages;
  std::string end;
};

void PrintTo(const Ending& c, std::ostream* os) {
  *os << c.name;
}

class DecoderEnds : public testing::TestWithParam<Ending> {};

TEST_P(DecoderEnds, AtPieceBoundaries) {
  const auto& c = GetParam();
  for (std::size_t chunk : {0, 1}) {
    SCOPED_TRACE(chunk == 0 ? "one chunk" : "byte by byte");
    const Outcome outcome = decode(c.stream, chunk);
    EXPECT_EQ(outcome.messages.size(), c.messages);
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_FALSE(outcome.past_bound);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecoderEnds,
    testing::Values(
        Ending{"BeforeHeader", "", 0, "EOF"},
        Ending{"AfterOneHeaderByte", "\x00"s, 0, "unexpected EOF"},
        Ending{"AfterShortHeader", "\x00\x05"s, 0, "EOF"},
        Ending{"AfterOneLongHeaderByte", "\x02"s, 0, "unexpected EOF"},
        Ending{"AfterLongFlagsAndFirstSizeByte", "\x02\x00"s, 0, "EOF"},
        Ending{"InsideLongSize", "\x02\x00\x00\x00"s, 0, "unexpected EOF"},
        Ending{"OneLongSizeByteShort", "\x02"s + long_size(5).substr(0, 7), 0, "unexpected EOF"},
        Ending{"AfterLongSize", "\x02"s + long_size(5), 0, "EOF"},
        Ending{"InsideBody",
               "\x00\x05"
               "ab"s,
               0, "unexpected EOF"},
        Ending{"OneBodyByteShort",
               "\x00\x05"
               "abcd"s,
               0, "unexpected EOF"},
        Ending{"AfterBodyWithMore",
               "\x01\x02"
               "ab"s,
               0, "EOF"},
        Ending{"AfterEmptyFrameWithMore", "\x01\x00"s, 0, "EOF"},
        Ending{"BetweenMessages",
               "\x00\x01"
               "a"s,
               1, "EOF"},
        Ending{"InsideSecondFrameHeader",
               "\x01\x01"
               "a\x00"s,
               0, "unexpected EOF"},
        Ending{"InsideSecondMessage",
               "\x00\x01"
               "a\x00\x03"
               "b"s,
               1, "unexpected EOF"},
        Ending{"Overflow", "\x02\x80"s + std::string(7, '\0'), 0, "zmtp: overflow"},
        Ending{"OverflowAllOnes", "\x02"s + std::string(8, '\xFF') + "abc", 0, "zmtp: overflow"},
        Ending{"OverflowAfterAMessage", "\x00\x00\x03\x80"s + std::string(7, '\0'), 1,
               "zmtp: overflow"},
        Ending{"LargestSizeIsNoOverflow", "\x02\x7F"s + std::string(7, '\xFF') + "abc", 0,
               "unexpected EOF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Decoder, ChunkingDoesNotMatter) {
  const std::string stream = "\x00\x00"s +
                             "\x01\x01"
                             "a\x02"s +
                             long_size(5) + "hello" + "\x00\xFF"s + body(255) + "\x04\x04PING"s +
                             "\x02"s + long_size(300) + body(300) +
                             "\xF9\x00\x00\x02"
                             "bc"s +
                             "\x01\x03"
                             "de"s;
  const Outcome whole = decode(stream);
  ASSERT_EQ(whole.messages.size(), 6u);
  ASSERT_EQ(whole.end, "unexpected EOF");
  // Whatever the reads and the buffer's size: a message may span reads,
  // and a buffer in use is read on after what it holds, or replaced.
  // A reader that lets go of its buffer after each read takes a fresh one
  // for the next, while the messages it handed on keep theirs.
  for (const auto between : {Between::keeps_it, Between::lets_go}) {
    for (std::size_t buffer : {64, 256, 4096}) {
      for (std::size_t chunk : {1, 2, 3, 7, 9, 64, 255, 256}) {
        SCOPED_TRACE(std::to_string(chunk) + "-byte reads into " + std::to_string(buffer) +
                     (between == Between::lets_go ? ", let go after each" : ""));
        EXPECT_EQ(decode(stream, chunk, buffer, {}, between), whole);
      }
    }
  }
}

// Messages past the pool's largest block live in pages of their own, and one
// that arrives in pieces moves from the heap into pages as it grows, then
// grows there: its bytes must survive every move, in whatever pieces they
// come, beside small messages before and after it.
TEST(Decoder, LargeMessagesSurviveEveryMoveOfTheirStorage) {
  const auto pattern = [](std::size_t size, char shift) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(shift + i % 251);
    return out;
  };
  const std::string stream =
      "\x00\x01"
      "a"s +
      "\x03"s + long_size(200 * 1024) + pattern(200 * 1024, 1) + "\x01\x03xyz"s + "\x02"s +
      long_size(1536 * 1024 + 7) + pattern(1536 * 1024 + 7, 2) + "\x02"s + long_size(129 * 1024) +
      pattern(129 * 1024, 3) +
      "\x00\x01"
      "b"s;
  const Outcome whole = decode(stream);
  ASSERT_EQ(whole.messages.size(), 4u);
  EXPECT_EQ(whole.messages[1].frames,
            (std::vector<std::string>{pattern(200 * 1024, 1), "xyz", pattern(1536 * 1024 + 7, 2)}));
  EXPECT_EQ(whole.messages[2].frames, (std::vector<std::string>{pattern(129 * 1024, 3)}));
  EXPECT_EQ(whole.end, "EOF");
  for (std::size_t chunk : {1000, 4093, 65537, 300000}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(decode(stream, chunk, 256 * 1024), whole);
  }
}

// Two messages in one read are handed out one at a time, in order, each a
// slice of the buffer; after a failure nothing more is taken, whatever is
// read after it.
TEST(Decoder, OneMessageAtATimeAndNothingAfterAFailure) {
  zmtp::ReadBuffer buffer(256);
  const auto two = test::bytes(
      "\x00\x01"
      "a\x00\x01"
      "b"sv);
  std::copy(two.begin(), two.end(), buffer.room_for_read().begin());
  buffer.filled(two.size());
  Message first, second, none;
  ASSERT_TRUE(buffer.next_message(first));
  EXPECT_EQ(buffer.buffered().size(), 3u);
  ASSERT_TRUE(buffer.next_message(second));
  EXPECT_FALSE(buffer.next_message(none));
  EXPECT_EQ(first.frame(0), "a");
  EXPECT_EQ(second.frame(0), "b");
  EXPECT_EQ(first.owner(), second.owner());

  zmtp::ReadBuffer broken(256);
  std::vector<Message> messages;
  test::read_through(broken, test::bytes("\x02\x80\x00\x00\x00\x00\x00\x00\x00"sv), 0,
                     [&](Message msg) { messages.push_back(std::move(msg)); });
  ASSERT_TRUE(broken.failure());
  EXPECT_EQ(broken.failure()->text(), "zmtp: overflow");
  const auto after = test::bytes("\x00\x01a"sv);
  std::copy(after.begin(), after.end(), broken.room_for_read().begin());
  broken.filled(after.size());
  EXPECT_FALSE(broken.next_message(none));
  EXPECT_TRUE(messages.empty());
}

// A header may announce up to 2^63-1 bytes; storage must follow what
// actually arrives.
TEST(Decoder, AnnouncedSizeAllocatesNothingLarge) {
  for (const std::uint64_t announced :
       {std::uint64_t{1} << 62, std::uint64_t{1} << 40, (std::uint64_t{1} << 63) - 1}) {
    SCOPED_TRACE(announced);
    const auto data = test::bytes("\x02"s + long_size(announced) + "abc");
    zmtp::ReadBuffer buffer(256);
    std::size_t messages = 0;
    {
      test::AllocationWatch watch;
      test::read_through(buffer, data, 0, [&](Message) { ++messages; });
    }
    EXPECT_EQ(messages, 0u);
    EXPECT_FALSE(buffer.failure());
    EXPECT_LE(test::largest_allocation(), std::size_t{1} << 20);
    EXPECT_EQ(buffer.end_of_stream().text(), "unexpected EOF");
  }
}

// Many frames in one message: the storage must grow geometrically, not be
// reallocated (and copied) once per frame.
TEST(Decoder, ManySmallFramesDoNotReallocatePerFrame) {
  constexpr std::size_t kFrames = 10000;
  for (const std::string_view frame : {"\x01\x00"sv, "\x01\x01x"sv}) {
    SCOPED_TRACE(frame.size());
    std::string stream;
    for (std::size_t i = 0; i < kFrames; ++i) stream += frame;
    stream += "\x00\x00"sv;
    // Read in reads of 256 bytes, as a connection reads it: the message
    // spans many reads and is assembled as it comes.
    zmtp::ReadBuffer buffer(256);
    std::vector<Message> messages;
    {
      test::AllocationWatch watch;
      test::read_through(buffer, test::bytes(stream), 0,
                         [&](Message msg) { messages.push_back(std::move(msg)); });
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].size(), kFrames + 1);
    EXPECT_LT(test::allocations(), 100u);
  }
}

// A subscriber's messages that cannot be subscriptions are kept only up to a
// limit; subscriptions and small commands are kept whole.
TEST(Decoder, DropsWhatCannotBeASubscriptionPastTheLimit) {
  constexpr std::size_t kLimit = 64;
  struct Case {
    const char* name;
    std::string wire;
    std::size_t frames;  // 0: dropped
  };
  const Case cases[] = {
      {"long subscription kept", "\x02"s + long_size(1001) + "\x01" + body(1000), 1},
      {"long cancel kept", "\x02"s + long_size(1001) + "\x00"s + body(1000), 1},
      {"short other message kept", "\x00\x03xyz"s, 1},
      {"ping kept", "\x04\x07\x04PING\x00\x00"s, 1},
      {"long other first byte dropped", "\x02"s + long_size(1001) + "\x02" + body(1000), 0},
      {"long two-frame message dropped", "\x01\x01\x01\x02"s + long_size(1000) + body(1000), 0},
      {"many small frames dropped",
       [] {
         std::string wire;
         for (int i = 0; i < 100; ++i) wire += "\x01\x01\x01";
         return wire + "\x00\x00"s;
       }(),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Then a subscription, to show the stream goes on in step.
    const std::string stream = c.wire + "\x00\x02\x01"s + "A";
    for (std::size_t chunk : {std::size_t{1}, std::size_t{0}}) {
      zmtp::ReadBuffer buffer(256);
      buffer.drop_non_subscriptions_beyond(kLimit);
      std::vector<Message> messages;
      test::read_through(buffer, test::bytes(stream), chunk,
                         [&](Message msg) { messages.push_back(std::move(msg)); });
      ASSERT_EQ(messages.size(), 2u);
      EXPECT_EQ(messages[0].size(), c.frames);
      ASSERT_EQ(messages[1].size(), 1u);
      EXPECT_EQ(messages[1].frame(0), "\x01"s + "A");
    }
  }
}

}  // namespace

namespace {

// A kept message may not pass the size limit, whatever size its header
// announces; what is dropped anyway never counts against it.
TEST(Decoder, AKeptMessagePastTheSizeLimitFailsTheStream) {
  constexpr std::size_t kLimit = 64;
  struct Case {
    const char* name;
    std::string wire;
    bool fails;
    bool drops_non_subscriptions = false;
  };
  const Case cases[] = {
      {"exactly at the limit", "\x00\x3e"s + std::string(62, 's'), false},
      {"a byte past it", "\x00\x3f"s + std::string(63, 's'), true},
      {"announced huge, failing once 64 bytes came",
       "\x06"s + long_size(1ull << 40) + "\x05READY" + body(60), true},
      {"two frames past it", "\x01\x20"s + body(32) + "\x00\x20"s + body(32), true},
      {"a subscription past it", "\x00\x3f\x01"s + body(62), true, true},
      {"a dropped non-subscription", "\x02"s + long_size(1000) + "\x02" + body(999), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome =
        decode(c.wire, 0, 256, {.size = kLimit, .drop = c.drops_non_subscriptions ? 16 : SIZE_MAX});
    if (!c.fails) {
      EXPECT_EQ(outcome.messages.size(), 1u) << outcome.end;
      continue;
    }
    EXPECT_TRUE(outcome.messages.empty());
    EXPECT_EQ(outcome.end, "zmtp: message larger than 64 bytes");
    EXPECT_TRUE(outcome.past_bound);
  }
}

}  // namespace

namespace {

// The bounds count each frame as it is kept, header and body, so that a
// message of exactly a bound's size is kept and one of a byte more is not:
// whatever form its headers arrived in, however many frames it has, and
// however its bytes are split between reads.
TEST(Decoder, BoundsAreExact) {
  std::string empty_frames;  // 31 empty frames, each with MORE
  for (int i = 0; i < 31; ++i) empty_frames += "\x01\x00"s;
  struct Case {
    const char* name;
    std::size_t limit;
    std::string at_limit;  // a message of exactly `limit` bytes kept
    std::string past;      // one of `limit` + 1 bytes
  };
  const Case cases[] = {
      {"one short frame", 64, "\x00\x3e"s + body(62), "\x00\x3f"s + body(63)},
      {"a short frame announced in the long form", 64, "\x02"s + long_size(62) + body(62),
       "\x02"s + long_size(63) + body(63)},
      {"an empty frame after a full one", 64, "\x01\x3c"s + body(60) + "\x00\x00"s,
       "\x01\x3d"s + body(61) + "\x00\x00"s},
      {"two short frames", 64, "\x01\x1e"s + body(30) + "\x00\x1e"s + body(30),
       "\x01\x1e"s + body(30) + "\x00\x1f"s + body(31)},
      {"many frames", 64, empty_frames + "\x00\x00"s, empty_frames + "\x00\x01z"s},
      {"one long frame", 300, "\x02"s + long_size(291) + body(291),
       "\x02"s + long_size(292) + body(292)},
      {"a short frame, then a long one", 300,
       "\x01\x05"s + body(5) + "\x02"s + long_size(284) + body(284),
       "\x01\x05"s + body(5) + "\x02"s + long_size(285) + body(285)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.past.size(), c.at_limit.size() + 1);
    for (const bool subscriber : {false, true}) {
      // The size limit holds every message a peer sends; on a subscriber's
      // port a message that cannot be a subscription is dropped past the
      // drop limit instead.
      SCOPED_TRACE(subscriber ? "drop limit" : "size limit");
      for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(chunk);
        // Read as a connection reads, the bound set as its endpoint sets it.
        const auto run = [&](const std::string& wire) {
          zmtp::ReadBuffer buffer(256);
          if (subscriber) {
            buffer.drop_non_subscriptions_beyond(c.limit);
          } else {
            buffer.limit_message_size(c.limit);
          }
          std::optional<Message> message;
          test::read_through(buffer, test::bytes(wire), chunk,
                             [&](Message msg) { message = std::move(msg); });
          return std::pair{std::move(message), buffer.failure()};
        };
        const auto [kept, kept_failure] = run(c.at_limit);
        ASSERT_TRUE(kept) << (kept_failure ? kept_failure->text() : "not whole");
        EXPECT_EQ(kept->wire().size(), c.limit);
        const auto [past, past_failure] = run(c.past);
        if (subscriber) {
          // No case can be a subscription (several frames, or a body that
          // begins with 'a'): past the limit each is dropped.
          ASSERT_TRUE(past) << (past_failure ? past_failure->text() : "not whole");
          EXPECT_EQ(past->size(), 0u);
        } else {
          ASSERT_FALSE(past);
          ASSERT_TRUE(past_failure);
          EXPECT_EQ(past_failure->text(),
                    "zmtp: message larger than " + std::to_string(c.limit) + " bytes");
        }
      }
    }
  }
}

}  // namespace
