// What `quorvel-tap stats` counts: messages and bytes (of the frames'
// contents) per interval and in total, and messages per topic, the topic
// being the first frame. Time comes from the caller, so every line is exact
// for a given sequence of messages and moments.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tap {

class Stats {
 public:
  // A topic is the first frame cut to this many bytes (at a character
  // boundary), so that messages that carry everything in one frame still
  // group by their start.
  static constexpr std::size_t kTopicBytes = 64;
  // Distinct topics counted one by one; later ones are counted together, so
  // that a stream of unique first frames cannot grow the table without end.
  static constexpr std::size_t kMaxTopics = 10'000;
  static constexpr std::size_t kBusiest = 5;

  void add(std::span<const std::string_view> frames);

  // The line for the interval that ends now (`elapsed` since the start, the
  // interval having lasted `interval`), without a line feed, e.g.
  //   5s: 120 msg/s, 14520 B/s; total 600 msgs, 72600 B; top "EURUSD" 400, "GBPUSD" 200
  // It starts the next interval. The `last` interval of a run may end
  // within a second, and says so to the tenth: "5.4s: ...".
  std::string tick(std::chrono::milliseconds elapsed, std::chrono::milliseconds interval,
                   bool last = false);
  // The closing line over the whole run, e.g.
  //   summary: 600 msgs, 72600 B in 5.0 s (120 msg/s, 14520 B/s); top "EURUSD" 400, ...
  std::string summary(std::chrono::milliseconds elapsed) const;
  // The same as JSON objects, one a line, without the line feed:
  //   {"type":"tick","elapsed_s":5,"interval_s":1,"msgs_per_s":120,"bytes_per_s":14520,
  //    "total_msgs":600,"total_bytes":72600,"top":[{"topic":{"text":"EURUSD"},"msgs":400}],
  //    "other_topics":0}
  //   {"type":"summary","elapsed_s":5,"msgs_per_s":120,...}
  std::string tick_json(std::chrono::milliseconds elapsed, std::chrono::milliseconds interval);
  std::string summary_json(std::chrono::milliseconds elapsed) const;

  std::uint64_t total_messages() const { return total_messages_; }
  std::uint64_t total_bytes() const { return total_bytes_; }
  // The busiest topics, at most kBusiest, most messages first, ties in byte
  // order of the topic.
  std::vector<std::pair<std::string, std::uint64_t>> busiest() const;

 private:
  std::string topics_text() const;
  std::string topics_json() const;
  // What a tick and the summary both end with: the rates of `messages` and
  // `bytes` over `over`, the totals and the busiest topics, closing the object.
  std::string rates_json(std::uint64_t messages, std::uint64_t bytes,
                         std::chrono::milliseconds over) const;

  std::uint64_t interval_messages_ = 0;
  std::uint64_t interval_bytes_ = 0;
  std::uint64_t total_messages_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> per_topic_;
  std::uint64_t other_topics_ = 0;
};

}  // namespace tap
