// Commands: the READY we send, the peer's READY with its metadata (every
// refusal with its full text), the socket-type check, and the PING/PONG
// heartbeat. Peer commands are given as wire bytes and go through the frame
// decoder first, as they do on a connection.
#include "zmtp/codec/command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "codec_bytes.hpp"

namespace {

using namespace std::string_view_literals;
using namespace std::string_literals;
using test::decode_one;

// Exercises the command codec in both directions: commands built by the zmtp functions are
// compared with literal bytes or parsed back, and hand-built wire bytes are run through the
// parser. The builders nest from the inside out: property() lays out a name and value, ready()
// puts the command name in front, and command() or data_frame() adds the frame header.
// decode_one() then yields the message that parse_ready(), ping_context() and is_pong() inspect.
// The socket-type tests skip these steps and pass metadata straight to check_socket_type(), so
// they do not depend on the parser. The tables share a pattern: a struct per case, a TEST_P body
// and a name generator.
const std::string kIdentity = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";

// One property as READY lays it out: name length, name, 4-byte value length, value.
std::string property(std::string_view name, std::string_view value) {
  // The length is one byte, so a name must stay within 255 bytes; a longer one would get a wrapped
  // length and the parser would lose its place.
  std::string out(1, static_cast<char>(name.size()));
  out += name;
  // Writes the length most significant byte first; the cast keeps the low eight bits of each
  // shift. A value of 300 bytes gives 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value.size() >> shift);
  out += value;
  return out;
}

// Frames as a peer sends them: short form up to 255 bytes, long beyond.
std::string data_frame(std::string_view body, bool more = false) {
  // Bit 0x01 says another frame of the same message follows, so a wire made with `more` needs a
  // further frame appended before it is a whole message.
  const char flags = more ? 0x01 : 0x00;
  // A body of 255 bytes still fits the one-byte size; from 256 on, bit 0x02 announces the 8-byte
  // size instead.
  if (body.size() > 255)
    return std::string(1, flags | 0x02) + test::long_size(body.size()) + std::string(body);
  // Braces build a string of exactly two characters, which keeps a zero flag byte or zero size
  // that a C string would end at.
  return std::string{flags, static_cast<char>(body.size())} + std::string(body);
}
std::string command(std::string_view body, bool more = false) {
  std::string frame = data_frame(body, more);
  // The flags are the first byte in the short and the long form alike, so the command bit can be
  // set after the frame is built, leaving MORE and the long bit as they were.
  frame[0] |= 0x04;
  return frame;
}

// Gives the command body without a frame header, so that the same body can be sent as a command
// or, wrongly, as data.
std::string ready(std::string_view properties) {
  return "\x05READY"s + std::string(properties);
}

// The size adds up as 2 header bytes, 6 for the length-prefixed READY, 19 for Socket-Type
// (1+11+4+3) and 49 for Identity (1+8+4+36). That is 76, and the body of 74 is the 0x4A in the
// header. PUB and SUB are equally long, so one size serves both.
TEST(Ready, OursIs76BytesWithBothProperties) {
  for (const std::string_view type : {"PUB"sv, "SUB"sv}) {
    SCOPED_TRACE(type);
    const std::string wire = test::text(zmtp::make_ready(type, kIdentity)->bytes());
    EXPECT_EQ(wire.size(), 76u);
    EXPECT_TRUE(wire.starts_with("\x04\x4A\x05READY"sv));
    // The two properties may come in either order.
    EXPECT_NE(wire.find(property("Socket-Type", type)), std::string::npos);
    EXPECT_NE(wire.find(property("Identity", kIdentity)), std::string::npos);
  }
  // Spelled out as literal bytes, so that a mistake in property() cannot hide the same mistake in
  // make_ready().
  EXPECT_NE(test::text(zmtp::make_ready("PUB", kIdentity)->bytes())
                .find("\x0BSocket-Type\x00\x00\x00\x03PUB"sv),
            std::string::npos);
}

// Compares the whole metadata, so an extra property would fail as surely as a missing or altered
// one.
TEST(Ready, OursParsesBackAsItsOwnMetadata) {
  const auto wire = test::text(zmtp::make_ready("PUB", kIdentity)->bytes());
  const auto metadata = zmtp::parse_ready(decode_one(wire));
  // The streamed error text is evaluated only when the assertion fails, so error() is not called
  // on a successful result.
  ASSERT_TRUE(metadata) << metadata.error().text();
  EXPECT_EQ(metadata.value(), (zmtp::Metadata{{"Socket-Type", "PUB"}, {"Identity", kIdentity}}));
}

// With 255 bytes of identity the body is 6+19+268 = 293 bytes, so this also takes our READY
// through the long frame form.
TEST(Ready, SendsAtMost255BytesOfIdentity) {
  const std::string identity(300, 'i');
  const auto metadata =
      zmtp::parse_ready(decode_one(test::text(zmtp::make_ready("SUB", identity)->bytes())));
  ASSERT_TRUE(metadata) << metadata.error().text();
  EXPECT_EQ(metadata->at("Identity"), identity.substr(0, 255));
}

struct ReadyRefusal {
  // Becomes part of the test's name through the generator at the end of the table, so it must be
  // unique there and hold only letters, digits and underscores.
  const char* name;
  // The complete wire, frame headers included, since some cases turn on the flags or on a second
  // frame.
  std::string wire;
  std::string error;
};

// Cases show by name in test listings and failures.
void PrintTo(const ReadyRefusal& c, std::ostream* os) {
  *os << c.name;
}

class ReadyRefused : public testing::TestWithParam<ReadyRefusal> {};

TEST_P(ReadyRefused, WithItsFullText) {
  // A wire of several frames still decodes to one message, which is how the multi-frame cases
  // reach parse_ready().
  const auto metadata = zmtp::parse_ready(decode_one(GetParam().wire));
  ASSERT_FALSE(metadata);
  EXPECT_EQ(metadata.error().text(), GetParam().error);
}

const std::string kRecv = "zmtp: could not recv metadata from peer: ";
// Built from kRecv during start-up; constants in one source file are initialised in order of
// definition, so kRecv has to stay above.
const std::string kUnmarshalCmd = kRecv + "zmtp: could not unmarshal ZMTP recv cmd: ";
const std::string kTruncated = "zmtp: could not unmarshal peer metadata: unexpected EOF";

// Cases follow the stages of parsing. Without a command mark the frame is invalid, even with two
// frames; with the mark on either of two frames, the length is. A name length of 5 with 4 bytes
// left gets the unmarshal prefix, while a readable name other than READY gets the bare text. The
// rest are properties cut short: a length of 4 before "PUB", or a lone zero byte, which reads as
// an empty name with no value length. Literals with zero bytes need the `s` suffix, and "ERROR"
// stands apart because its E would extend the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadyRefused,
    testing::Values(
        ReadyRefusal{"DataFrame", data_frame(ready(property("Socket-Type", "PUB"))),
                     kRecv + "zmtp: invalid frame"},
        ReadyRefusal{"DataFramesOnly", data_frame("", true) + data_frame(""),
                     kRecv + "zmtp: invalid frame"},
        ReadyRefusal{"ReadyWithMoreThenFrame", command(ready(""), true) + data_frame(""),
                     kRecv + "zmtp: invalid length command"},
        ReadyRefusal{"DataThenCommand", data_frame("", true) + command(ready("")),
                     kRecv + "zmtp: invalid length command"},
        ReadyRefusal{"EmptyCommandFrame", "\x04\x00"s, kUnmarshalCmd + "unexpected EOF"},
        ReadyRefusal{"NameLengthPastEnd", command("\x05READ"),
                     kUnmarshalCmd + "zmtp: invalid command name"},
        ReadyRefusal{"NameLengthAloneNonZero", command("\x01"),
                     kUnmarshalCmd + "zmtp: invalid command name"},
        ReadyRefusal{"ErrorCommand",
                     command("\x05"
                             "ERROR\x0Bgo away now"),
                     "zmtp: invalid command name"},
        ReadyRefusal{"LowerCaseReady", command("\x05ready"), "zmtp: invalid command name"},
        ReadyRefusal{"LongerName", command("\x06READYX"), "zmtp: invalid command name"},
        ReadyRefusal{"EmptyName", command("\x00"s), "zmtp: invalid command name"},
        ReadyRefusal{"CutInName", command(ready("\x0BSocket")), kTruncated},
        ReadyRefusal{"CutAfterName", command(ready("\x0BSocket-Type")), kTruncated},
        ReadyRefusal{"CutInValueLength", command(ready("\x0BSocket-Type\x00\x00"s)), kTruncated},
        ReadyRefusal{"ValueLongerThanRest", command(ready("\x0BSocket-Type\x00\x00\x00\x04PUB"s)),
                     kTruncated},
        ReadyRefusal{"HugeValueLength", command(ready("\x0BSocket-Type\xFF\xFF\xFF\xFFPUB"s)),
                     kTruncated},
        ReadyRefusal{"LastPropertyCut",
                     command(ready(property("Socket-Type", "PUB") + "\x08Identity\x00"s)),
                     kTruncated},
        ReadyRefusal{"TrailingZeroByte", command(ready(property("Socket-Type", "PUB") + "\x00"s)),
                     kTruncated}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReadyAccepted {
  const char* name;
  // Properties alone; the test adds the READY name and the command frame.
  std::string properties;
  zmtp::Metadata metadata;
};

void PrintTo(const ReadyAccepted& c, std::ostream* os) {
  *os << c.name;
}

class ReadyAccept : public testing::TestWithParam<ReadyAccepted> {};

TEST_P(ReadyAccept, NormalisesNames) {
  const auto metadata = zmtp::parse_ready(decode_one(command(ready(GetParam().properties))));
  ASSERT_TRUE(metadata) << metadata.error().text();
  EXPECT_EQ(metadata.value(), GetParam().metadata);
}

// The first letter of each hyphenated part is raised and nothing is lowered: "socket-type" becomes
// "Socket-Type", but "SOCKET-TYPE" stays a different key. Duplicates are matched after this step,
// so the later "socket-type" replaces "Socket-Type". An empty name is accepted when its four
// length bytes follow, unlike the lone zero byte refused above. Values pass through unchanged,
// zero bytes included.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadyAccept,
    testing::Values(
        ReadyAccepted{"NoProperties", "", {}},
        ReadyAccepted{"LowerCaseNames",
                      property("socket-type", "PUB") + property("identity", "me"),
                      {{"Socket-Type", "PUB"}, {"Identity", "me"}}},
        ReadyAccepted{"CapitalSOnly", property("Socket-type", "XPUB"), {{"Socket-Type", "XPUB"}}},
        ReadyAccepted{"AllCapitalsStay", property("SOCKET-TYPE", "PUB"), {{"SOCKET-TYPE", "PUB"}}},
        ReadyAccepted{"LaterDuplicateWins",
                      property("Socket-Type", "SUB") + property("socket-type", "PUB"),
                      {{"Socket-Type", "PUB"}}},
        ReadyAccepted{"EmptyNameAndValue",
                      property("", "") + property("X-Empty", ""),
                      {{"", ""}, {"X-Empty", ""}}},
        ReadyAccepted{
            "BinaryValue", property("Identity", "\x00\xFF\x01"sv), {{"Identity", "\x00\xFF\x01"s}}},
        ReadyAccepted{"LongValue",
                      property("X-Big", std::string(300, 'v')),
                      {{"X-Big", std::string(300, 'v')}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every type of the RFC table against both of our types: only the two
// partners pass, every other is refused with the compatibility text.
TEST(SocketType, RfcTypesAgainstPubAndSub) {
  constexpr std::array kTypes = {"PAIR", "PUB", "SUB", "XPUB",   "XSUB",  "PUSH",
                                 "PULL", "REQ", "REP", "DEALER", "ROUTER"};
  struct Own {
    const char* type;
    std::vector<std::string> partners;
  };
  // Two own types against eleven peers make 22 pairs, of which four pass and 18 must be refused.
  for (const Own& own : {Own{"SUB", {"PUB", "XPUB"}}, Own{"PUB", {"SUB", "XSUB"}}}) {
    // Copying into a std::string makes the comparison with the partners go by content and lets the
    // messages be joined with +.
    for (const std::string peer : kTypes) {
      SCOPED_TRACE(peer + " on " + own.type);
      const auto status = zmtp::check_socket_type({{"Socket-Type", peer}}, own.type);
      if (std::find(own.partners.begin(), own.partners.end(), peer) != own.partners.end()) {
        EXPECT_TRUE(status) << status.error().text();
      } else {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(),
                  "zmtp: peer=\"" + peer + "\" not compatible with \"" + own.type + "\"");
      }
    }
  }
}

// The metadata is handed over as written here, without the name changes parse_ready() makes.
struct TypeRefusal {
  const char* name;
  zmtp::Metadata metadata;
  std::string own_type;
  std::string error;
};

void PrintTo(const TypeRefusal& c, std::ostream* os) {
  *os << c.name;
}

class SocketTypeRefused : public testing::TestWithParam<TypeRefusal> {};

TEST_P(SocketTypeRefused, WithItsText) {
  const auto status = zmtp::check_socket_type(GetParam().metadata, GetParam().own_type);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), GetParam().error);
}

// Three texts are told apart: a known type that does not match, no Socket-Type key, and a value
// that is no known type. Values are compared by exact case, so "pub" is unknown, and an empty
// value counts as unknown rather than missing. In the last case the quote and the newline come out
// escaped as \" and \n; the raw string holds those backslashes literally.
INSTANTIATE_TEST_SUITE_P(
    Table, SocketTypeRefused,
    testing::Values(
        TypeRefusal{"SubscriberOnSub",
                    {{"Socket-Type", "SUB"}},
                    "SUB",
                    R"(zmtp: peer="SUB" not compatible with "SUB")"},
        TypeRefusal{"PublisherOnPub",
                    {{"Socket-Type", "PUB"}},
                    "PUB",
                    R"(zmtp: peer="PUB" not compatible with "PUB")"},
        TypeRefusal{"Missing",
                    {{"Identity", "x"}},
                    "SUB",
                    R"(zmtp: peer announced no Socket-Type, not compatible with "SUB")"},
        TypeRefusal{"OnlyAllCapitalsName",
                    {{"SOCKET-TYPE", "PUB"}},
                    "SUB",
                    R"(zmtp: peer announced no Socket-Type, not compatible with "SUB")"},
        TypeRefusal{"LowerCaseType",
                    {{"Socket-Type", "pub"}},
                    "SUB",
                    R"(zmtp: peer="pub" is no known socket type, not compatible with "SUB")"},
        TypeRefusal{"UnknownType",
                    {{"Socket-Type", "STREAM"}},
                    "PUB",
                    R"(zmtp: peer="STREAM" is no known socket type, not compatible with "PUB")"},
        TypeRefusal{"EmptyType",
                    {{"Socket-Type", ""}},
                    "PUB",
                    R"(zmtp: peer="" is no known socket type, not compatible with "PUB")"},
        TypeRefusal{"TypeIsQuoted",
                    {{"Socket-Type", "P\"U\nB"}},
                    "SUB",
                    R"(zmtp: peer="P\"U\nB" is no known socket type, not compatible with "SUB")"}),
    [](const auto& info) { return std::string(info.param.name); });

// The heartbeat: a PING is recognised only as one command frame with the
// right name, a TTL and a context of at most 16 bytes.
struct PingCase {
  const char* name;
  std::string wire;
  std::optional<std::string> context;  // nullopt: not a PING
  // Checked separately from the context, so a PING must also not pass for a PONG, and the reverse.
  bool pong;
};

void PrintTo(const PingCase& c, std::ostream* os) {
  *os << c.name;
}

class Heartbeat : public testing::TestWithParam<PingCase> {};

TEST_P(Heartbeat, IsRecognisedExactly) {
  const zmtp::Message msg = decode_one(GetParam().wire);
  const auto context = zmtp::ping_context(msg);
  // Presence is compared on its own because an empty context is still a PING, while nullopt means
  // none was recognised.
  EXPECT_EQ(context.has_value(), GetParam().context.has_value());
  // Guards both dereferences, so a mismatch in presence is reported above and the PONG check still
  // runs.
  if (context && GetParam().context) {
    EXPECT_EQ(*context, *GetParam().context);
  }
  EXPECT_EQ(zmtp::is_pong(msg), GetParam().pong);
}

// After the name come two TTL bytes, and the remainder is the context: 00 0A then "ctx". One TTL
// byte is too few, and 17 bytes of context too many where 16 pass. A second frame or a missing
// command mark rules out PING and PONG alike. "ctx" is a separate literal because its c is a hex
// digit and would be read into the \x0A escape.
INSTANTIATE_TEST_SUITE_P(
    Table, Heartbeat,
    testing::Values(PingCase{"PingWithContext",
                             command("\x04PING\x00\x0A"
                                     "ctx"s),
                             "ctx", false},
                    PingCase{"PingWithoutContext", command("\x04PING\x00\x0A"s), "", false},
                    PingCase{"PingContext16", command("\x04PING\x00\x0A"s + std::string(16, 'c')),
                             std::string(16, 'c'), false},
                    PingCase{"PingContext17", command("\x04PING\x00\x0A"s + std::string(17, 'c')),
                             std::nullopt, false},
                    PingCase{"PingWithoutTtl", command("\x04PING\x00"s), std::nullopt, false},
                    PingCase{"PingWithMore",
                             command("\x04PING\x00\x0A"
                                     "ctx"s,
                                     true) +
                                 data_frame(""),
                             std::nullopt, false},
                    PingCase{"PingAsData",
                             data_frame("\x04PING\x00\x0A"
                                        "ctx"s),
                             std::nullopt, false},
                    PingCase{"LowerCasePing", command("\x04ping\x00\x0A"s), std::nullopt, false},
                    PingCase{"NameLengthPastEnd", command("\x09PING"), std::nullopt, false},
                    PingCase{"Pong",
                             command("\x04PONG"
                                     "ctx"),
                             std::nullopt, true},
                    PingCase{"PongWithMore", command("\x04PONG", true) + data_frame(""),
                             std::nullopt, false},
                    PingCase{"PongAsData", data_frame("\x04PONG"), std::nullopt, false},
                    PingCase{"Ready", command(ready("")), std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The reply repeats the context but not the TTL: 1 length byte, PONG and "abc" make a body of 8,
// and an empty context leaves 5. The last check feeds our own PONG back through the decoder to
// show that is_pong() accepts it.
TEST(Heartbeat, PongCarriesThePingsContext) {
  const zmtp::Message ping =
      decode_one(command("\x04PING\x01\x2C"
                         "abc"));
  const auto context = zmtp::ping_context(ping);
  ASSERT_TRUE(context);
  EXPECT_EQ(test::text(zmtp::make_pong(*context)->bytes()), "\x04\x08\x04PONGabc"sv);
  EXPECT_EQ(test::text(zmtp::make_pong("")->bytes()), "\x04\x05\x04PONG"sv);
  EXPECT_TRUE(zmtp::is_pong(decode_one(test::text(zmtp::make_pong("abc")->bytes()))));
}

}  // namespace
