// Property names are title-cased on Unicode word boundaries without lowering:
// the cases below pin the word rules (what separates words and what does
// not), the no-lowering rule, and text that is not UTF-8.
#include "zmtp/codec/titlecase.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// Cases show by name in test listings and failures.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class TitleCase : public testing::TestWithParam<Case> {};

TEST_P(TitleCase, Normalises) {
  EXPECT_EQ(zmtp::title_case(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TitleCase,
    testing::Values(Case{"AllLower", "socket-type", "Socket-Type"},
                    Case{"CapitalSOnly", "Socket-type", "Socket-Type"},
                    Case{"AllCapitalsStay", "SOCKET-TYPE", "SOCKET-TYPE"},
                    Case{"NoLowering", "socket-TYPE", "Socket-TYPE"},
                    Case{"AlreadyTitled", "Identity", "Identity"},
                    Case{"OneWord", "identity", "Identity"}, Case{"UnderscoreJoins", "x_y", "X_y"},
                    Case{"PlusSeparates", "a+b", "A+B"}, Case{"SpaceSeparates", "a b", "A B"},
                    Case{"DigitsJoin", "item2value", "Item2value"},
                    Case{"DigitsThenSeparator", "x9-y", "X9-Y"}, Case{"OnlyDigits", "2024", "2024"},
                    // A full stop between letters does not end a word.
                    Case{"FullStopBetweenLetters", "a.b", "A.b"}, Case{"Empty", "", ""},
                    Case{"NonAsciiFirstLetter",
                         "\xC3\xA9"
                         "a-b",
                         "\xC3\x89"
                         "a-B"},
                    // Title case, not upper case: dž becomes Dž, not DŽ.
                    Case{"TitleCaseDigraph",
                         "\xC7\x86"
                         "emal",
                         "\xC7\x85"
                         "emal"},
                    Case{"InvalidUtf8Unchanged", "\xFFsocket-type", "\xFFsocket-type"},
                    Case{"TruncatedUtf8Unchanged", "socket-type\xC3", "socket-type\xC3"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
