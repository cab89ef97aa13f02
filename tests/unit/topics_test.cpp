// Subscription messages and topic matching: a topic matches messages whose
// first frame begins with it; only one-frame messages starting with 0x01 or
// 0x00 change the set, and the set keeps no counts. Beside the table, long
// random runs over a tiny alphabet (so that topics share and split prefixes)
// hold the trie to a plain set of strings, and its memory figure to what the
// same topics cost when added afresh.
#include "zmtp/codec/topics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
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

// The set as the protocol states it: the topics, and a scan for a prefix.
struct Model {
  std::set<std::string> topics;
  bool matches(std::string_view frame) const {
    return std::any_of(topics.begin(), topics.end(),
                       [&](const std::string& topic) { return frame.starts_with(topic); });
  }
};

std::size_t fresh_held_bytes(const Model& model) {
  zmtp::TopicSet fresh;
  for (const std::string& topic : model.topics) fresh.add(topic);
  return fresh.held_bytes();
}

class TopicsModel : public testing::TestWithParam<std::uint32_t> {};

TEST_P(TopicsModel, AgreesWithAPlainSet) {
  std::mt19937 random(GetParam());
  const auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  // Four bytes, 0x00 and 0xFF among them, so that order by unsigned byte counts;
  // a long run now and then, so that labels outgrow a string's inline room.
  const std::string alphabet("ab\x00\xff", 4);
  const auto bytes = [&](std::size_t max_length) {
    std::string out;
    for (std::size_t n = below(max_length + 1); n > 0; --n) out += alphabet[below(alphabet.size())];
    if (below(16) == 0) out += std::string(20 + below(20), alphabet[below(alphabet.size())]);
    return out;
  };
  const auto held_topic = [&](const Model& model) {
    auto it = model.topics.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(below(model.topics.size())));
    return *it;
  };

  zmtp::TopicSet topics;
  const std::size_t empty_bytes = topics.held_bytes();
  Model model;
  for (int step = 0; step < 20'000; ++step) {
    const std::size_t op = below(10);
    if (op < 4) {
      const std::string topic = bytes(4);
      SCOPED_TRACE("subscribe \"" + topic + "\"");
      if (op == 0)
        ASSERT_TRUE(topics.apply(zmtp::Message::from_frames({"\x01" + topic})));
      else
        topics.add(topic);
      model.topics.insert(topic);
    } else if (op < 7) {
      // Mostly a held topic, so that cancelling prunes and joins nodes.
      const std::string topic =
          !model.topics.empty() && below(4) != 0 ? held_topic(model) : bytes(4);
      SCOPED_TRACE("cancel \"" + topic + "\"");
      if (op == 4)
        ASSERT_TRUE(topics.apply(zmtp::Message::from_frames({std::string(1, '\0') + topic})));
      else
        topics.remove(topic);
      model.topics.erase(topic);
    } else {
      const std::string frame = bytes(6);
      SCOPED_TRACE("match \"" + frame + "\"");
      ASSERT_EQ(topics.matches(frame), model.matches(frame));
      ASSERT_EQ(topics.matches(zmtp::Message::from_frames({frame, "body"})), model.matches(frame));
    }
    ASSERT_EQ(topics.size(), model.topics.size());
    ASSERT_EQ(topics.empty(), model.topics.empty());
    if (step % 500 == 0) {
      ASSERT_EQ(topics.held_bytes(), fresh_held_bytes(model)) << "after step " << step;
    }
  }
  ASSERT_EQ(topics.held_bytes(), fresh_held_bytes(model));

  while (!model.topics.empty()) {
    const std::string topic = held_topic(model);
    topics.remove(topic);
    model.topics.erase(topic);
  }
  EXPECT_EQ(topics.size(), 0u);
  EXPECT_TRUE(topics.empty());
  EXPECT_EQ(topics.held_bytes(), empty_bytes);
}

INSTANTIATE_TEST_SUITE_P(Seeds, TopicsModel, testing::Values(1u, 2u, 3u, 4u));

// Many topics that never match: the figure counts at least each topic's bytes
// that it shares with no other, and a string object per topic, and falls back
// once all are cancelled.
TEST(Topics, HeldBytesFollowTheTopics) {
  zmtp::TopicSet topics;
  const std::size_t empty_bytes = topics.held_bytes();
  std::vector<std::string> held;
  for (int i = 0; i < 10'000; ++i) {
    held.push_back("zz" + std::to_string(100'000 + i) +
                   std::string(static_cast<std::size_t>(i % 40), 'x'));
    topics.add(held.back());
  }
  EXPECT_EQ(topics.size(), held.size());
  EXPECT_GT(topics.held_bytes(), empty_bytes + 10'000 * (20 + sizeof(std::string)));
  EXPECT_FALSE(topics.matches("zz"));
  EXPECT_TRUE(topics.matches(held[1234] + "tail"));

  std::shuffle(held.begin(), held.end(), std::mt19937(7));
  for (const std::string& topic : held) topics.remove(topic);
  EXPECT_EQ(topics.size(), 0u);
  EXPECT_EQ(topics.held_bytes(), empty_bytes);
}

}  // namespace
