// The 64-byte greeting: the exact bytes we send, each refusal of a peer's
// greeting with its full text, and the variants that must be let through.
#include "zmtp/codec/greeting.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <ostream>
#include <string>

#include "codec_bytes.hpp"

namespace {

using namespace std::string_view_literals;
using zmtp::Greeting;

// A well-formed 3.0 NULL greeting as a peer would send it, changed by `edit`.
Greeting peer_greeting(const std::function<void(Greeting&)>& edit = {}) {
  // Value-initialising zeroes every byte not set below: the padding, the rest of the mechanism
  // field, the as-server byte at 32 and the filler. The cases lean on this: set(10, 1) alone
  // yields version "[1 0]" because byte 11 is already 0.
  Greeting g{};
  g[0] = 0xFF;
  g[9] = 0x7F;
  g[10] = 3;
  g[11] = 0;
  // Four bytes without a terminator: the zero at byte 16 that ends the name comes from the
  // initialisation above.
  std::copy_n("NULL", 4, g.begin() + 12);
  // An empty std::function tests false, and calling one would throw, so a case given {} gets the
  // plain greeting. The edit runs last and can therefore override any byte set above.
  if (edit) edit(g);
  return g;
}

// Writes `name` into the 20-byte mechanism field, zero-padded.
std::function<void(Greeting&)> mechanism(std::string_view name) {
  // Captures the view, not its characters: the name must outlive the returned function, which
  // string literals do.
  return [name](Greeting& g) {
    // The whole field is cleared first, because peer_greeting has already put "NULL" there.
    // Without this, writing "NUL" would leave the second L in place and the prefix case would
    // carry a valid name.
    std::fill_n(g.begin() + 12, 20, 0);
    // A name is cut at 20 bytes so that it can't run into the as-server byte at 12 + 20 = 32. One
    // of exactly 20 bytes fills the field and leaves no zero in it.
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 20), g.begin() + 12);
  };
}

// Captures by value, since the parameters are gone by the time the edit is run. The offset must
// lie inside the greeting.
std::function<void(Greeting&)> set(std::size_t offset, std::uint8_t value) {
  return [=](Greeting& g) { g[offset] = value; };
}

TEST(Greeting, OwnGreetingIsVersion30NullAsClient) {
  // The sv suffix keeps the embedded zeros; as a plain C string the text would end after its first
  // byte. The pieces add up to 1 + 8 + 3 + 20 + 1 + 31 = 64 bytes.
  const auto expected =
      "\xFF"
      "\0\0\0\0\0\0\0\0"
      "\x7F\x03\x00"
      "NULL\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
      "\0"
      "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"sv;
  // Catches a miscounted zero in the literal before the contents are compared.
  ASSERT_EQ(expected.size(), zmtp::kGreetingSize);
  EXPECT_EQ(test::text(zmtp::own_greeting()), expected);
}

struct Refusal {
  // Also becomes the last part of the test's name, so it must be unique in its table and made of
  // letters, digits or underscores.
  const char* name;
  std::function<void(Greeting&)> edit;
  std::string error;
};

// Cases show by name in test listings and failures.
void PrintTo(const Refusal& c, std::ostream* os) {
  *os << c.name;
}

class GreetingRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(GreetingRefusal, HasItsFullText) {
  const auto parsed = zmtp::parse_greeting(peer_greeting(GetParam().edit));
  // Must stop the test here: the lines below read an error that exists only when parsing failed.
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), GetParam().error);
  // A refused greeting ends the handshake with its own line, never as a
  // bound passed.
  EXPECT_EQ(parsed.error().kind(), zmtp::Error::Kind::failure);
}

const std::string kHeader =
    "zmtp: could not recv greeting: invalid ZMTP signature header: zmtp: invalid greeting received";
const std::string kFooter =
    "zmtp: could not recv greeting: invalid ZMTP signature footer: zmtp: invalid greeting received";
// Unlike the signature and version refusals, this text and the server flag's carry no "could not
// recv greeting" prefix.
const std::string kMechanism = "zmtp: invalid or unsupported security mechanism";
const std::string kServerFlag =
    "zmtp: could not get peer server flag: zmtp: invalid byte to bool conversion";

// The version is passed as written text, not built from the bytes, so the way the numbers are
// printed is checked too: "[2 255]" gives "(got=[2 255], want=[3 0])".
std::string version_text(const char* got) {
  return std::string("zmtp: could not recv greeting: invalid ZMTP version (got=") + got +
         ", want=[3 0]): zmtp: invalid greeting received";
}

// Rows with one fault pin its text; the "Before" rows hold several and pin the order of the
// checks: header, footer, version, mechanism, server flag.
INSTANTIATE_TEST_SUITE_P(
    Table, GreetingRefusal,
    testing::Values(Refusal{"SignatureHeader", set(0, 0x00), kHeader},
                    Refusal{"SignatureHeaderBeforeEverythingElse",
                            [](Greeting& g) {
                              // Every later check would refuse this greeting as well: footer 0,
                              // major version 2, mechanism "PULL" and server flag 7. Only the
                              // header's text may come out.
                              g[0] = 0xFE;
                              g[9] = 0;
                              g[10] = 2;
                              g[12] = 'P';
                              g[32] = 7;
                            },
                            kHeader},
                    Refusal{"SignatureFooter", set(9, 0x7E), kFooter},
                    Refusal{"FooterBeforeVersion",
                            [](Greeting& g) {
                              g[9] = 0;
                              g[10] = 1;
                            },
                            kFooter},
                    Refusal{"Version20",
                            [](Greeting& g) {
                              g[10] = 2;
                              g[11] = 0;
                            },
                            version_text("[2 0]")},
                    Refusal{"Version2255",
                            [](Greeting& g) {
                              g[10] = 2;
                              // The highest minor version doesn't make up for a major version
                              // below 3, and it must print as 255, unsigned.
                              g[11] = 255;
                            },
                            version_text("[2 255]")},
                    Refusal{"Version10", set(10, 1), version_text("[1 0]")},
                    Refusal{"Version00", set(10, 0), version_text("[0 0]")},
                    Refusal{"VersionBeforeMechanism",
                            [](Greeting& g) {
                              g[10] = 2;
                              mechanism("PLAIN")(g);
                            },
                            version_text("[2 0]")},
                    Refusal{"MechanismPlain", mechanism("PLAIN"), kMechanism},
                    Refusal{"MechanismCurve", mechanism("CURVE"), kMechanism},
                    Refusal{"MechanismLowerCaseNull", mechanism("null"), kMechanism},
                    Refusal{"MechanismNullWithoutTerminator", mechanism("NULLX"), kMechanism},
                    Refusal{"MechanismTwentyBytesNoZero", mechanism("NULLNULLNULLNULLNULL"),
                            kMechanism},
                    Refusal{"MechanismPrefixOfNull", mechanism("NUL"), kMechanism},
                    Refusal{"MechanismEmpty", mechanism(""), kMechanism},
                    Refusal{"MechanismBeforeServerFlag",
                            [](Greeting& g) {
                              // Writes bytes 12 to 31 only, so the server flag set next is a
                              // second, separate fault.
                              mechanism("PLAIN")(g);
                              g[32] = 2;
                            },
                            kMechanism},
                    Refusal{"AsServer2", set(32, 2), kServerFlag},
                    Refusal{"AsServerFF", set(32, 0xFF), kServerFlag}),
    [](const auto& info) { return std::string(info.param.name); });

struct Accepted {
  const char* name;
  std::function<void(Greeting&)> edit;
};

void PrintTo(const Accepted& c, std::ostream* os) {
  *os << c.name;
}

class GreetingAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(GreetingAccepted, IsAccepted) {
  const auto parsed = zmtp::parse_greeting(peer_greeting(GetParam().edit));
  // The streamed text is evaluated only when the expectation fails, so error() isn't read from a
  // successful parse.
  EXPECT_TRUE(parsed) << parsed.error().text();
}

INSTANTIATE_TEST_SUITE_P(Table, GreetingAccepted,
                         testing::Values(Accepted{"Version30", {}},
                                         Accepted{"Version31", set(11, 1)},
                                         Accepted{"Version40", set(10, 4)},
                                         Accepted{"Version255255",
                                                  [](Greeting& g) {
                                                    g[10] = 255;
                                                    g[11] = 255;
                                                  }},
                                         Accepted{"AsServer1", set(32, 1)},
                                         Accepted{"NullThenZeroThenOtherBytes",
                                                  [](Greeting& g) {
                                                    // Starts at 17 so that byte 16 stays zero and ends
                                                    // the name "NULL"; the refused "NULLX" differs by
                                                    // filling that byte. The end, 32, is exclusive and
                                                    // leaves the server flag alone.
                                                    std::fill(g.begin() + 17, g.begin() + 32, 'x');
                                                    g[31] = 0xFF;
                                                  }},
                                         // Padding and filler are not looked at.
                                         Accepted{"PaddingAndFillerIgnored",
                                                  [](Greeting& g) {
                                                    // The two fills cover bytes 1 to 8 and 33 to 63,
                                                    // stepping around the footer at 9 and the server
                                                    // flag at 32, which are checked.
                                                    std::fill(g.begin() + 1, g.begin() + 9, 0xAA);
                                                    std::fill(g.begin() + 33, g.end(), 0x55);
                                                  }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Greeting, OwnGreetingPassesOwnChecks) {
  EXPECT_TRUE(zmtp::parse_greeting(zmtp::own_greeting()));
}

// The first 11 bytes of a greeting that ended early: an older protocol's
// signature and revision name the peer; anything else says nothing.
TEST(OlderPeer, IsToldByItsRevisionWhereA30GreetingHasItsMajorVersion) {
  using Start = std::array<std::uint8_t, zmtp::kGreetingRevisionEnd>;
  const auto start = [](std::uint8_t first, std::uint8_t ninth, std::uint8_t tenth) {
    Start s{};
    s[0] = first;
    s[8] = 1;  // ZMTP 2.0: the identity's length and one
    s[9] = ninth;
    // The same offset as the major version in peer_greeting, so one byte serves as either: below 3
    // it is an older revision, from 3 on a major version.
    s[10] = tenth;
    return s;
  };
  const std::string older = "zmtp: could not recv greeting: peer speaks an older ZMTP (revision ";
  const std::string received = ", want 3.0): zmtp: invalid greeting received";
  struct Case {
    const char* name;
    Start bytes;
    std::string text;  // empty: not an older peer
  };
  // Revisions 0 to 2 are reported and 3 is the first that isn't. The two rows with a broken
  // signature use revision 1, which would otherwise be reported, so the signature byte alone
  // decides them.
  const Case cases[] = {
      {"ZMTP 2.0", start(0xFF, 0x7F, 1), older + "1" + received},
      {"revision 0", start(0xFF, 0x7F, 0), older + "0" + received},
      {"revision 2", start(0xFF, 0x7F, 2), older + "2" + received},
      {"ZMTP 3.0 cut short", start(0xFF, 0x7F, 3), ""},
      {"ZMTP 4.0 cut short", start(0xFF, 0x7F, 4), ""},
      {"no signature header", start('G', 0x7F, 1), ""},
      {"no signature footer", start(0xFF, 0x00, 1), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = zmtp::older_peer(c.bytes);
    // No result is compared as an empty text, which lets one expectation cover both kinds of row.
    EXPECT_EQ(found ? found->text() : "", c.text);
  }
}

}  // namespace
