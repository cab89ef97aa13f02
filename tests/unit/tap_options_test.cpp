// The tap's command line: what each accepted command line asks for, the exact
// line for each refused one, and help that documents every option a command
// accepts.
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "quorvel_version.h"
#include "tap/options.hpp"

// Expected options name only the fields a case sets; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using tap::Command;
using Args = std::vector<std::string_view>;

// Both tables and the help/version cases go through this wrapper. The result holds either an
// Invocation or an error whose text() is the line to show, so callers test it before reading
// either side. Args holds string views, which do not own their characters; the string literals
// used here outlive every call.
zmtp::Result<tap::Invocation> Parse(const Args& args) {
  return tap::parse_arguments(args);
}

// One row of the accepted table. Because want is compared in full, a field that a row leaves out
// is an expectation too: the parser must leave that option at its default.
struct Accepted {
  const char* name;
  Args args;
  tap::Options want;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as Accepted. Without it a failing row would be printed as a dump of the struct's
// bytes.
void PrintTo(const Accepted& c, std::ostream* os) {
  *os << c.name;
}

// The fixture adds no state. Its name links the TEST_P body to the table instantiated below, and
// both must use it.
class CommandLineAccepted : public testing::TestWithParam<Accepted> {};

// Options are compared field by field so that a failure names the option that differs. A field
// added to tap::Options needs its own line here, or the table will not notice its value.
TEST_P(CommandLineAccepted, GivesTheOptions) {
  const auto parsed = Parse(GetParam().args);
  // The assertion has to stop the test, since the lines below dereference the result. The streamed
  // operand is evaluated on failure alone, so error() is not called on a successful parse.
  ASSERT_TRUE(parsed) << parsed.error().text();
  // A request for help or the version also parses successfully, so the action is checked before
  // the options are given any meaning.
  ASSERT_EQ(parsed->action, tap::Invocation::Action::run);
  const tap::Options& got = parsed->options;
  const tap::Options& want = GetParam().want;
  // Several rows, such as SubRaw, leave .command out and so count on sub being the default value
  // of the field.
  EXPECT_EQ(got.command, want.command);
  // With no address given, sub and stats expect port 5569, while pub and bench expect 5567. For
  // bench this field is set by --master and not by the positional addresses.
  EXPECT_EQ(got.address, want.address);
  // Repeated --topic options accumulate in the order given: EUR, then GBP. An empty topic is kept
  // as one empty element, which is different from an empty list.
  EXPECT_EQ(got.topics, want.topics);
  EXPECT_EQ(got.hex, want.hex);
  EXPECT_EQ(got.raw, want.raw);
  EXPECT_EQ(got.count, want.count);
  // Decimal seconds become whole milliseconds, rounded up: 1.5 gives 1500ms, and 0.0001 is a tenth
  // of a millisecond and gives 1ms. Rounding down would turn that last accepted value into zero.
  EXPECT_EQ(got.timeout, want.timeout);
  EXPECT_EQ(got.seconds, want.seconds);
  // The comparison is exact. It holds because the rates in the table, 0.5, 1000 and 1e6, have
  // exact binary forms; a row with 0.1 would depend on how the text is converted.
  EXPECT_EQ(got.rate, want.rate);
  EXPECT_EQ(got.timestamps, want.timestamps);
  EXPECT_EQ(got.json, want.json);
  EXPECT_EQ(got.max_size, want.max_size);
  EXPECT_EQ(got.wait, want.wait);
  // Positional addresses of bench land here in command-line order, and with none given the two
  // local ports 5568 and 5569 are expected. The other commands take a single address, stored in
  // the address field, and their rows expect this list at its default.
  EXPECT_EQ(got.addresses, want.addresses);
  EXPECT_EQ(got.size, want.size);
}

// Several rows sit exactly on an inclusive upper bound: 1073741824 for sub's --max-size, 1000000
// for bench's --count and --rate, and 1048576 for --size. The refused table holds the value one
// higher for each, so a bound that moves must be changed in both tables. Other rows fix how words
// are read: the word after --topic is its value even when it is \"--hex\", and after \"--\" a word
// such as \"-odd\" is an address.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineAccepted,
    testing::Values(
        Accepted{"SubDefaultsToTheDashboardPort",
                 {"sub"},
                 {.command = Command::sub, .address = "tcp://127.0.0.1:5569"}},
        Accepted{"SubEveryOption",
                 {"sub", "--topic", "EUR", "--topic=GBP", "--count", "3", "--timeout", "1.5",
                  "--hex", "tcp://10.0.0.1:5568"},
                 {.command = Command::sub,
                  .address = "tcp://10.0.0.1:5568",
                  .topics = {"EUR", "GBP"},
                  .hex = true,
                  .count = 3,
                  .timeout = 1500ms}},
        Accepted{"SubRaw", {"sub", "--raw"}, {.address = "tcp://127.0.0.1:5569", .raw = true}},
        Accepted{"EmptyTopicIsEverything",
                 {"sub", "--topic="},
                 {.address = "tcp://127.0.0.1:5569", .topics = {""}}},
        Accepted{"ValueThatLooksLikeAnOption",
                 {"sub", "--topic", "--hex"},
                 {.address = "tcp://127.0.0.1:5569", .topics = {"--hex"}}},
        Accepted{"AddressAfterDoubleDash", {"sub", "--", "-odd"}, {.address = "-odd"}},
        Accepted{"TimeoutRoundsUpToAMillisecond",
                 {"sub", "--timeout", "0.0001"},
                 {.address = "tcp://127.0.0.1:5569", .timeout = 1ms}},
        Accepted{"Stats",
                 {"stats", "--seconds", "0.25", "tcp://[::1]:5568"},
                 {.command = Command::stats, .address = "tcp://[::1]:5568", .seconds = 250ms}},
        Accepted{"PubDefaultsToTheMastersPort",
                 {"pub"},
                 {.command = Command::pub, .address = "tcp://127.0.0.1:5567"}},
        Accepted{"PubRawAndRate",
                 {"pub", "--raw", "--rate=0.5", "tcp://host:6000"},
                 {.command = Command::pub, .address = "tcp://host:6000", .raw = true, .rate = 0.5}},
        Accepted{"SubJsonTimestampsBoundAndWait",
                 {"sub", "--json", "--timestamps", "--max-size", "1073741824", "--wait", "2.5"},
                 {.address = "tcp://127.0.0.1:5569",
                  .timestamps = true,
                  .json = true,
                  .max_size = 1073741824,
                  .wait = 2500ms}},
        Accepted{"StatsJson",
                 {"stats", "--json", "--max-size=1", "--wait=1"},
                 {.command = Command::stats,
                  .address = "tcp://127.0.0.1:5569",
                  .json = true,
                  .max_size = 1,
                  .wait = 1000ms}},
        Accepted{"PubBoundAndWait",
                 {"pub", "--max-size", "100", "--wait", "30"},
                 {.command = Command::pub,
                  .address = "tcp://127.0.0.1:5567",
                  .max_size = 100,
                  .wait = 30000ms}},
        Accepted{"BenchDefaultsToTheBridgesPorts",
                 {"bench", "--rate", "1000", "--count", "5000", "--topic", "BENCH/"},
                 {.command = Command::bench,
                  .address = "tcp://127.0.0.1:5567",
                  .topics = {"BENCH/"},
                  .count = 5000,
                  .rate = 1000,
                  .addresses = {"tcp://127.0.0.1:5568", "tcp://127.0.0.1:5569"}}},
        Accepted{"BenchElsewhere",
                 {"bench", "--rate=1000000", "--count=1000000", "--topic=B", "--size", "1048576",
                  "--master", "tcp://b:5567", "tcp://b:5568", "tcp://b:6000", "tcp://b:5569"},
                 {.command = Command::bench,
                  .address = "tcp://b:5567",
                  .topics = {"B"},
                  .count = 1000000,
                  .rate = 1e6,
                  .addresses = {"tcp://b:5568", "tcp://b:6000", "tcp://b:5569"},
                  .size = 1048576}}));

// One row of the refused table: text is the complete error line, including the pointer to the help
// that applies.
struct Refused {
  const char* name;
  Args args;
  std::string text;
};

// Needed separately from the overload for Accepted, because GoogleTest picks the printer by the
// parameter's type.
void PrintTo(const Refused& c, std::ostream* os) {
  *os << c.name;
}

class CommandLineRefused : public testing::TestWithParam<Refused> {};

// The comparison covers the whole text, so any change in wording, quoting or the trailing help
// hint must be made in the table as well.
TEST_P(CommandLineRefused, WithOneLine) {
  const auto parsed = Parse(GetParam().args);
  // This has to be an assertion that stops the test, because the next line reads the error, which
  // exists only when parsing failed.
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), GetParam().text);
}

// Being std::string objects, these suffixes can be joined with + to the literals in the rows; two
// string literals cannot be added that way. Rows for stats and pub spell the hint out instead.
const std::string kSeeSub = " (see quorvel-tap sub --help)";
const std::string kSeeBench = " (see quorvel-tap bench --help)";

// Some rows also fix the order of the checks. BenchWithAnEmptyTopic gives neither --rate nor
// --count, yet expects the complaint about the topic's value, so values are judged before missing
// options. JsonAndHex passes --hex first but the message names --json first, so the wording does
// not follow the argument order. CountTooLarge uses a number beyond 64 bits, which must be refused
// and not wrap round. In the last row the byte 0x01 must appear as the four visible characters
// \\x01.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineRefused,
    testing::Values(
        Refused{"NoCommand", {}, "missing command (see quorvel-tap --help)"},
        Refused{"UnknownCommand", {"watch"}, "unknown command \"watch\" (see quorvel-tap --help)"},
        Refused{"UnknownOptionFirst",
                {"--bogus"},
                "unknown option \"--bogus\" (see quorvel-tap --help)"},
        Refused{"OptionOfAnotherCommand",
                {"sub", "--rate", "5"},
                "unknown option \"--rate\" for sub" + kSeeSub},
        Refused{"StatsTakesNoTopic",
                {"stats", "--topic", "x"},
                "unknown option \"--topic\" for stats (see quorvel-tap stats --help)"},
        Refused{"PubTakesNoHex",
                {"pub", "--hex"},
                "unknown option \"--hex\" for pub (see quorvel-tap pub --help)"},
        Refused{"ShortOption", {"sub", "-x"}, "unknown option \"-x\"" + kSeeSub},
        Refused{"MissingValue", {"sub", "--count"}, "option --count needs a value" + kSeeSub},
        Refused{"FlagWithValue", {"sub", "--hex=yes"}, "option --hex takes no value" + kSeeSub},
        Refused{"CountZero",
                {"sub", "--count", "0"},
                "invalid value \"0\" for --count: expected a whole number above 0" + kSeeSub},
        Refused{"CountNegative",
                {"sub", "--count=-1"},
                "invalid value \"-1\" for --count: expected a whole number above 0" + kSeeSub},
        Refused{"CountTooLarge",
                {"sub", "--count", "99999999999999999999"},
                "invalid value \"99999999999999999999\" for --count: expected a whole number "
                "above 0" +
                    kSeeSub},
        Refused{"CountWithExponent",
                {"sub", "--count", "1e3"},
                "invalid value \"1e3\" for --count: expected a whole number above 0" + kSeeSub},
        Refused{"TimeoutZero",
                {"sub", "--timeout", "0"},
                "invalid value \"0\" for --timeout: expected seconds, a decimal number above 0 and "
                "at most 1000000000" +
                    kSeeSub},
        Refused{"TimeoutNotANumber",
                {"sub", "--timeout", "nan"},
                "invalid value \"nan\" for --timeout: expected seconds, a decimal number above 0 "
                "and at most 1000000000" +
                    kSeeSub},
        Refused{"TimeoutInfinite",
                {"sub", "--timeout", "inf"},
                "invalid value \"inf\" for --timeout: expected seconds, a decimal number above 0 "
                "and at most 1000000000" +
                    kSeeSub},
        Refused{"TimeoutWithUnit",
                {"sub", "--timeout", "5s"},
                "invalid value \"5s\" for --timeout: expected seconds, a decimal number above 0 "
                "and at most 1000000000" +
                    kSeeSub},
        Refused{"SecondsNegative",
                {"stats", "--seconds", "-2"},
                "invalid value \"-2\" for --seconds: expected seconds, a decimal number above 0 "
                "and at most 1000000000 (see quorvel-tap "
                "stats --help)"},
        Refused{
            "RateZero",
            {"pub", "--rate", "0"},
            "invalid value \"0\" for --rate: expected messages per second, a decimal number above "
            "0 and at most 1000000000 (see quorvel-tap pub --help)"},
        Refused{"RateBeyondItsRange",
                {"pub", "--rate", "1000000001"},
                "invalid value \"1000000001\" for --rate: expected messages per second, a decimal "
                "number above 0 and at most 1000000000 (see quorvel-tap pub --help)"},
        Refused{"TimeoutWithExponent",
                {"sub", "--timeout", "1e10"},
                "invalid value \"1e10\" for --timeout: expected seconds, a decimal number above 0 "
                "and at most 1000000000" +
                    kSeeSub},
        Refused{"TimeoutBeyondItsRange",
                {"sub", "--timeout", "1000000000.5"},
                "invalid value \"1000000000.5\" for --timeout: expected seconds, a decimal number "
                "above 0 and at most 1000000000" +
                    kSeeSub},
        Refused{"HelpOfNoCommand",
                {"--help", "x"},
                "unexpected argument \"x\" (see quorvel-tap --help)"},
        Refused{"HelpOfTwoCommands",
                {"--help", "sub", "pub"},
                "unexpected argument \"pub\" (see quorvel-tap --help)"},
        Refused{"VersionWithAnArgument",
                {"--version", "sub"},
                "unexpected argument \"sub\" (see quorvel-tap --help)"},
        Refused{"HexAndRaw",
                {"sub", "--hex", "--raw"},
                "--hex and --raw cannot be used together" + kSeeSub},
        Refused{"TwoAddresses",
                {"sub", "tcp://a:1", "tcp://b:2"},
                "unexpected argument \"tcp://b:2\"" + kSeeSub},
        Refused{"JsonAndRaw",
                {"sub", "--json", "--raw"},
                "--json and --raw cannot be used together" + kSeeSub},
        Refused{"JsonAndHex",
                {"sub", "--hex", "--json"},
                "--json and --hex cannot be used together" + kSeeSub},
        Refused{"TimestampsAndRaw",
                {"sub", "--raw", "--timestamps"},
                "--timestamps and --raw cannot be used together" + kSeeSub},
        Refused{
            "MaxSizeZero",
            {"sub", "--max-size", "0"},
            "invalid value \"0\" for --max-size: expected bytes, from 1 to 1073741824" + kSeeSub},
        Refused{"MaxSizePastAGibibyte",
                {"sub", "--max-size", "1073741825"},
                "invalid value \"1073741825\" for --max-size: expected bytes, from 1 to "
                "1073741824" +
                    kSeeSub},
        Refused{"PubMaxSizePastSixteenMebibytes",
                {"pub", "--max-size", "16777217"},
                "invalid value \"16777217\" for --max-size: expected bytes, from 1 to "
                "16777216 (see quorvel-tap pub --help)"},
        Refused{"WaitZero",
                {"stats", "--wait", "0"},
                "invalid value \"0\" for --wait: expected seconds, a decimal number above 0 and at "
                "most 1000000000 (see quorvel-tap stats "
                "--help)"},
        Refused{"BenchWithoutTopic",
                {"bench", "--rate", "10", "--count", "10"},
                "bench needs --rate, --count and --topic: every subscriber whose prefix matches "
                "the topic, a dashboard included, receives the test stream" +
                    kSeeBench},
        Refused{"BenchWithoutRate",
                {"bench", "--count", "10", "--topic", "B"},
                "bench needs --rate, --count and --topic: every subscriber whose prefix matches "
                "the topic, a dashboard included, receives the test stream" +
                    kSeeBench},
        Refused{
            "BenchWithAnEmptyTopic",
            {"bench", "--topic="},
            "invalid value \"\" for --topic: expected a prefix of its own, not empty" + kSeeBench},
        Refused{"BenchWithTwoTopics",
                {"bench", "--topic", "A", "--topic", "B"},
                "bench takes one --topic" + kSeeBench},
        Refused{"BenchCountPastItsBound",
                {"bench", "--count", "1000001"},
                "invalid value \"1000001\" for --count: expected a whole number from 1 to 1000000" +
                    kSeeBench},
        Refused{"BenchRatePastItsBound",
                {"bench", "--rate", "1000001"},
                "invalid value \"1000001\" for --rate: expected messages per second, above 0 and "
                "at most 1000000" +
                    kSeeBench},
        Refused{
            "BenchSizePastItsBound",
            {"bench", "--size", "1048577"},
            "invalid value \"1048577\" for --size: expected bytes, from 0 to 1048576" + kSeeBench},
        Refused{"UnprintableArgumentIsEscaped",
                {"sub", "--\x01"},
                "unknown option \"--\\x01\" for sub" + kSeeSub}));

// These requests parse successfully but ask for something other than running. Help given after a
// command is tied to that command, while the version is not.
TEST(CommandLineActions, HelpAndVersionWinOverRunning) {
  struct Case {
    Args args;
    tap::Invocation::Action action;
    // Empty means the general help, or that the action is not help at all.
    std::optional<Command> help_for;
  };
  // The row with --version before --help expects help, so the version does not win by coming
  // first. The pub row shows that help still wins after an option with a valid value.
  const Case cases[] = {
      {{"--help"}, tap::Invocation::Action::help, std::nullopt},
      {{"-h"}, tap::Invocation::Action::help, std::nullopt},
      {{"--help", "stats"}, tap::Invocation::Action::help, Command::stats},
      {{"-h", "bench"}, tap::Invocation::Action::help, Command::bench},
      {{"sub", "--help"}, tap::Invocation::Action::help, Command::sub},
      {{"pub", "--rate", "5", "-h"}, tap::Invocation::Action::help, Command::pub},
      {{"stats", "--version", "--help"}, tap::Invocation::Action::help, Command::stats},
      {{"--version"}, tap::Invocation::Action::version, std::nullopt},
      {{"stats", "--version"}, tap::Invocation::Action::version, std::nullopt},
  };
  for (const auto& c : cases) {
    // The cases share one loop, so the trace adds the arguments to each failure message to show
    // which case broke.
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto parsed = Parse(c.args);
    // A failure here leaves the whole test and not just this pass of the loop, so later cases are
    // not run.
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->action, c.action);
    // Checked for the version cases as well: \"stats --version\" must leave this empty although a
    // command was named.
    EXPECT_EQ(parsed->help_for, c.help_for);
  }
}

// The option lists are kept by hand. An option added to one of these commands has to be added to
// its list before the test demands that the help mention it.
TEST(CommandLineHelp, EachCommandDocumentsWhatItAccepts) {
  struct Case {
    Command command;
    std::vector<std::string> options;
  };
  // Bench is absent because its usage line differs, with required options and several addresses;
  // it has a test of its own below.
  const Case cases[] = {
      {Command::sub,
       {"--topic", "--hex", "--raw", "--json", "--timestamps", "--count", "--timeout", "--max-size",
        "--wait", "--help"}},
      {Command::stats, {"--seconds", "--json", "--max-size", "--wait", "--help"}},
      {Command::pub, {"--raw", "--rate", "--max-size", "--wait", "--help"}},
  };
  for (const auto& c : cases) {
    // Copied into a std::string so that it can be joined with + into the expected usage line.
    const std::string name(tap::command_name(c.command));
    const std::string help = tap::help_text(c.command);
    SCOPED_TRACE(name);
    EXPECT_TRUE(help.starts_with("Usage: quorvel-tap " + name + " [OPTION]... [ADDRESS]\n"));
    EXPECT_TRUE(help.ends_with("\n"));
    for (const auto& option : c.options) EXPECT_NE(help.find(option), std::string::npos) << option;
    // The leading line feed and the spaces on both sides tie each status to the start of a table
    // line, so a digit elsewhere in the text does not count. Statuses 0 to 3 are expected for
    // these three commands; the bench test looks for 0 to 2.
    for (const char* status : {"\n  0  ", "\n  1  ", "\n  2  ", "\n  3  "})
      EXPECT_NE(help.find(status), std::string::npos) << "exit status" << status;
  }
  // With no command, help_text returns the general help, which must list the four commands.
  const std::string overview = tap::help_text(std::nullopt);
  EXPECT_TRUE(overview.starts_with("Usage: quorvel-tap COMMAND [OPTION]... [ADDRESS]\n"));
  // The line feed in front and the space behind make the name match as a whole word at the start
  // of an indented line, not inside a sentence.
  for (const char* command : {"\n  sub ", "\n  stats ", "\n  pub ", "\n  bench "})
    EXPECT_NE(overview.find(command), std::string::npos) << command;
}

// Bench sends its test stream to real subscribers, so the help must carry the warning and not just
// the option names.
TEST(CommandLineHelp, BenchSaysWhyItNeedsRateCountAndTopic) {
  const std::string help = tap::help_text(Command::bench);
  EXPECT_TRUE(help.starts_with(
      "Usage: quorvel-tap bench --rate N --count N --topic PREFIX [OPTION]... [ADDRESS]...\n"));
  // The first text contains a line feed, so it fixes where the help wraps as well as its words.
  // Reflowing that paragraph means changing this string too.
  for (const char* text :
       {"EVERY subscriber\nwhose prefix matches its topic receives it too, and a dashboard",
        "--rate N", "--count N", "--topic PREFIX", "--size B", "--master ADDR", "p99.9", "\n  0  ",
        "\n  1  ", "\n  2  "})
    EXPECT_NE(help.find(text), std::string::npos) << text;
}

// The repository's version: a tag's own, a tag's with the commits since and
// the commit, or the project's with the commit.
TEST(CommandLineHelp, VersionIsTheRepositorysOwn) {
  // The two literals are joined at compile time, so QUORVEL_VERSION must expand to a string
  // literal.
  EXPECT_EQ(tap::version_text(), "quorvel-tap " QUORVEL_VERSION);
  // The whole text must match, so an extra suffix fails. Accepted forms are 1.2.3,
  // 1.2.3+4.gabcdef0 and 1.2.3+gabcdef0: the commit is a g followed by at least seven lowercase
  // hex digits.
  EXPECT_TRUE(std::regex_match(
      tap::version_text(), std::regex(R"(quorvel-tap \d+\.\d+\.\d+(\+(\d+\.)?g[0-9a-f]{7,})?)")))
      << tap::version_text();
}

}  // namespace
