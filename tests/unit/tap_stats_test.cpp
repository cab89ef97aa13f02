// The stats accumulator: the exact per-second and summary lines for a known
// sequence, the order of the busiest topics, how topics are cut, and the
// bound on how many it tells apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tap/stats.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Counts one message, made of the given frames, `times` times over.
void Add(tap::Stats& stats, std::vector<std::string_view> frames, int times = 1) {
  for (int i = 0; i < times; ++i) stats.add(frames);
}

TEST(TapStats, LinesForAKnownSequence) {
  tap::Stats stats;
  // A tick before the first message must give zero rates and say that there are no topics.
  EXPECT_EQ(stats.tick(1000ms, 1000ms), "1s: 0 msg/s, 0 B/s; total 0 msgs, 0 B; no topics yet");
  Add(stats, {"EURUSD", "BUY", "0.10"}, 3);  // 13 bytes each
  // The empty frame adds no bytes: 3 x 13 + 6 = 45.
  Add(stats, {"GBPUSD", ""});
  EXPECT_EQ(stats.tick(2000ms, 1000ms),
            "2s: 4 msg/s, 45 B/s; total 4 msgs, 45 B; top \"EURUSD\" 3, \"GBPUSD\" 1");
  // 18 bytes over 1.5 s make 12 B/s, and 3 messages make 2 msg/s. The elapsed 3.5 s is cut to
  // "3s".
  Add(stats, {"GBPUSD"}, 3);
  // A late tick: the rate is over the interval as it was, rounded.
  EXPECT_EQ(stats.tick(3500ms, 1500ms),
            "3s: 2 msg/s, 12 B/s; total 7 msgs, 63 B; top \"GBPUSD\" 4, \"EURUSD\" 3");
  // The summary divides by the whole run: 63 B / 3.5 s = 18 B/s.
  EXPECT_EQ(stats.summary(3500ms),
            "summary: 7 msgs, 63 B in 3.5 s (2 msg/s, 18 B/s); top \"GBPUSD\" 4, \"EURUSD\" 3");
  // The previous tick began a new interval, so the rates are zero while the totals stay.
  EXPECT_EQ(stats.tick(4000ms, 500ms),
            "4s: 0 msg/s, 0 B/s; total 7 msgs, 63 B; top \"GBPUSD\" 4, \"EURUSD\" 3");
}

// E, D and C tie at 2 and are added in reverse, so order of arrival cannot pass for byte order. F
// and A, with 1 each, fall outside the five.
TEST(TapStats, FiveBusiestMostFirstTiesInByteOrder) {
  tap::Stats stats;
  Add(stats, {"F"}, 1);
  Add(stats, {"E"}, 2);
  Add(stats, {"D"}, 2);
  Add(stats, {"C"}, 2);
  Add(stats, {"B"}, 5);
  Add(stats, {"A"}, 1);
  Add(stats, {"\x01\xff"s}, 9);
  const std::vector<std::pair<std::string, std::uint64_t>> want = {
      {"\x01\xff"s, 9}, {"B", 5}, {"C", 2}, {"D", 2}, {"E", 2}};
  // busiest() returns the raw bytes; only the printed line escapes them.
  EXPECT_EQ(stats.busiest(), want);
  EXPECT_TRUE(
      stats.summary(1000ms).ends_with("top \"\\x01\\xff\" 9, \"B\" 5, \"C\" 2, \"D\" 2, \"E\" 2"))
      << stats.summary(1000ms);
}

TEST(TapStats, TopicIsTheFirstFrameCutAtACharacter) {
  tap::Stats stats;
  // Both topics below are 65 bytes long and differ only in the last, so they merge into one with a
  // count of 2.
  const std::string long_start(64, 'a');
  stats.add(std::vector<std::string_view>{long_start + "1"});
  stats.add(std::vector<std::string_view>{long_start + "2", "rest"});
  // 63 bytes and a two-byte character that would be cut at byte 64.
  const std::string cut_character = std::string(63, 'b') + "\xc3\xa9";
  stats.add(std::vector<std::string_view>{cut_character});
  const std::vector<std::pair<std::string, std::uint64_t>> want = {{long_start, 2},
                                                                   {std::string(63, 'b'), 1}};
  EXPECT_EQ(stats.busiest(), want);
}

TEST(TapStats, TopicsBeyondTheBoundAreCountedTogether) {
  tap::Stats stats;
  // The last three topics find the table full and share one count.
  for (std::size_t i = 0; i < tap::Stats::kMaxTopics + 3; ++i)
    stats.add(std::vector<std::string_view>{std::to_string(i)});
  stats.add(std::vector<std::string_view>{"7"});  // known before the bound: still its own
  // The loop's kMaxTopics + 3 messages and the repeated "7".
  EXPECT_EQ(stats.total_messages(), tap::Stats::kMaxTopics + 4);
  EXPECT_EQ(stats.busiest().front(), (std::pair<std::string, std::uint64_t>{"7", 2}));
  EXPECT_TRUE(stats.summary(1000ms).ends_with(", other topics 3")) << stats.summary(1000ms);
}

TEST(TapStats, TheLastIntervalSaysItsPartOfASecond) {
  tap::Stats stats;
  Add(stats, {"EURUSD", "BUY"}, 2);  // 9 bytes each
  // The third argument keeps the fraction, "2.5s" instead of "2s". Over half a second, 2 messages
  // make 4 msg/s.
  EXPECT_EQ(stats.tick(2500ms, 500ms, true),
            "2.5s: 4 msg/s, 36 B/s; total 2 msgs, 18 B; top \"EURUSD\" 2");
  EXPECT_EQ(stats.tick(3000ms, 500ms, true),
            "3s: 0 msg/s, 0 B/s; total 2 msgs, 18 B; top \"EURUSD\" 2");
}

// A topic that is not valid UTF-8 is written as base64 instead of text.
TEST(TapStats, JsonLines) {
  tap::Stats stats;
  EXPECT_EQ(stats.tick_json(1000ms, 1002ms),
            R"({"type":"tick","elapsed_s":1,"interval_s":1.002,"msgs_per_s":0,"bytes_per_s":0,)"
            R"("total_msgs":0,"total_bytes":0,"top":[],"other_topics":0})");
  Add(stats, {"EURUSD", "BUY"}, 3);
  Add(stats, {"\x01\xff"s});
  // 3 x 9 + 2 = 29 bytes in 0.5 s give 58 B/s.
  EXPECT_EQ(stats.tick_json(1500ms, 500ms),
            R"({"type":"tick","elapsed_s":1.5,"interval_s":0.5,"msgs_per_s":8,"bytes_per_s":58,)"
            R"("total_msgs":4,"total_bytes":29,"top":[{"topic":{"text":"EURUSD"},"msgs":3},)"
            R"({"topic":{"base64":"Af8="},"msgs":1}],"other_topics":0})");
  // 29 B over 2 s is 14.5, rounded up to 15.
  EXPECT_EQ(stats.summary_json(2000ms),
            R"({"type":"summary","elapsed_s":2,"msgs_per_s":2,"bytes_per_s":15,"total_msgs":4,)"
            R"("total_bytes":29,"top":[{"topic":{"text":"EURUSD"},"msgs":3},)"
            R"({"topic":{"base64":"Af8="},"msgs":1}],"other_topics":0})");
}

}  // namespace
