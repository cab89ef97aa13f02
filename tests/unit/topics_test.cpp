// Subscription messages and topic matching: a topic matches messages whose
// first frame begins with it; only one-frame messages starting with 0x01 or
// 0x00 change the set, and the set keeps no counts.
#include "zmtp/codec/topics.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "zmtp/codec/message.hpp"

namespace {

using namespace std::string_literals;
using Frames = std::vector<std::string>;

struct Probe {
  Frames frames;
  bool matches;
};

struct Case {
  const char* name;
  std::vector<Frames> applied;  // subscription messages, in order
  std::vector<Probe> probes;
};

// Cases show by name in test listings and failures.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class Topics : public testing::TestWithParam<Case> {};

TEST_P(Topics, Match) {
  zmtp::TopicSet topics;
  for (const Frames& msg : GetParam().applied)
    EXPECT_TRUE(topics.apply(zmtp::Message::from_frames(msg)));
  for (const Probe& probe : GetParam().probes) {
    SCOPED_TRACE(testing::PrintToString(probe.frames));
    EXPECT_EQ(topics.matches(zmtp::Message::from_frames(probe.frames)), probe.matches);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Topics,
    testing::Values(
        Case{"Prefix",
             {{"\x01"
               "AB"}},
             {{{"AB"}, true},
              {{"ABC"}, true},
              {{"AB", "X"}, true},
              {{"A"}, false},
              {{"XAB"}, false},
              {{"X", "AB"}, false},
              {{""}, false},
              {{"ab"}, false}}},
        Case{"EmptyTopicMatchesAll",
             {{"\x01"}},
             {{{""}, true}, {{"anything"}, true}, {{"", "x"}, true}}},
        Case{"NoSubscriptionMatchesNothing", {}, {{{""}, false}, {{"AB"}, false}}},
        Case{"SubscribeTwiceCancelOnce",
             {{"\x01"
               "AB"},
              {"\x01"
               "AB"},
              {"\x00"
               "AB"s}},
             {{{"AB"}, false}, {{"ABC"}, false}}},
        Case{"CancelUnknownTopicChangesNothing",
             {{"\x01"
               "AB"},
              {"\x00"
               "A"s}},
             {{{"AB"}, true}, {{"AC"}, false}}},
        Case{"CancelOneOfTwo",
             {{"\x01"
               "A"},
              {"\x01"
               "AB"},
              {"\x00"
               "A"s}},
             {{{"ABC"}, true}, {{"AC"}, false}}},
        Case{"BinaryTopic", {{"\x01\x00\xFF"s}}, {{{"\x00\xFF\x01"s}, true}, {{"\x00"s}, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Topics, OtherMessagesAreNoSubscriptions) {
  const std::vector<Frames> others = {{"\x02"
                                       "AB"},
                                      {""},
                                      {"\x01"
                                       "AB",
                                       "x"},
                                      {"\x01", ""}};
  for (const Frames& msg : others) {
    SCOPED_TRACE(testing::PrintToString(msg));
    zmtp::TopicSet topics;
    EXPECT_FALSE(topics.apply(zmtp::Message::from_frames(msg)));
    EXPECT_TRUE(topics.empty());
  }
  zmtp::TopicSet topics;
  EXPECT_FALSE(topics.apply(zmtp::Message()));
}

}  // namespace
