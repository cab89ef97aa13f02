// The stats accumulator and its lines. Rates are whole numbers per second,
// rounded to the nearest; topics are quoted, with unprintable bytes escaped,
// so that a binary topic stays on its line.
#include "tap/stats.hpp"

#include <algorithm>
#include <cstdio>

#include "tap/forms.hpp"
#include "zmtp/codec/error.hpp"

namespace tap {
namespace {

// Adding half the divisor before dividing rounds to the nearest: 7 messages over 2000 ms give
// (7000 + 1000) / 2000 = 4. A span of zero or less has no rate, so the count itself is returned
// and the division never sees a zero.
std::uint64_t per_second(std::uint64_t count, std::chrono::milliseconds over) {
  if (over.count() <= 0) return count;
  const auto ms = static_cast<std::uint64_t>(over.count());
  return (count * 1000 + ms / 2) / ms;
}

// At most `limit` bytes of `frame`, not ending inside a UTF-8 sequence.
std::string_view topic_of(std::string_view frame, std::size_t limit) {
  if (frame.size() <= limit) return frame;
  // `frame[end]` is the first byte to be cut off, and it exists because the frame is longer than
  // `limit`. With a limit of 64 and a three-byte character at bytes 62 to 64, `end` steps from 64
  // to 62 and the whole character is dropped.
  std::size_t end = limit;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<std::uint8_t>(frame[end]) & 0xC0) == 0x80) --end;
  if (end == 0) end = limit;  // no character boundary: not UTF-8 anyway
  return frame.substr(0, end);
}

// Seconds as a whole number when they are one, else to the millisecond.
std::string seconds_json(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(time.count()) / 1000);
  // The remainder is not zero here, so a nonzero digit follows the point and the trimming stops
  // there: 1500 ms goes from "1.500" to "1.5".
  std::string trimmed = text;
  while (trimmed.ends_with('0')) trimmed.pop_back();
  return trimmed;
}

}  // namespace

// Feeds two sets of counters: the interval ones, which a tick sets back to zero, and the totals,
// which are only ever added to.
void Stats::add(std::span<const std::string_view> frames) {
  std::uint64_t bytes = 0;
  for (auto frame : frames) bytes += frame.size();
  ++interval_messages_;
  ++total_messages_;
  interval_bytes_ += bytes;
  total_bytes_ += bytes;

  // A message without frames counts under the empty topic. The lookup uses the view directly, so a
  // string is built only when a new topic enters the table.
  const std::string_view topic =
      topic_of(frames.empty() ? std::string_view() : frames[0], kTopicBytes);
  if (auto found = per_topic_.find(topic); found != per_topic_.end())
    ++found->second;
  else if (per_topic_.size() < kMaxTopics)
    per_topic_.emplace(topic, 1);
  else
    ++other_topics_;
}

// Sorts pointers to the table's entries, which stay valid because nothing is inserted meanwhile.
std::vector<std::pair<std::string, std::uint64_t>> Stats::busiest() const {
  // Only the first few are ordered, and only they are copied: the table may
  // hold thousands of topics.
  std::vector<const std::pair<const std::string, std::uint64_t>*> all;
  all.reserve(per_topic_.size());
  for (const auto& entry : per_topic_) all.push_back(&entry);
  const auto top = all.begin() + static_cast<std::ptrdiff_t>(std::min(kBusiest, all.size()));
  // Topics are unique keys, so the tie-break leaves no two entries equal and the same counts
  // always give the same line.
  std::partial_sort(all.begin(), top, all.end(), [](const auto* a, const auto* b) {
    return a->second != b->second ? a->second > b->second : a->first < b->first;
  });
  std::vector<std::pair<std::string, std::uint64_t>> busiest;
  for (auto it = all.begin(); it != top; ++it) busiest.emplace_back((*it)->first, (*it)->second);
  return busiest;
}

std::string Stats::topics_text() const {
  const auto top = busiest();
  // The first topics to arrive always get a table entry, so an empty result means that no message
  // has been added yet.
  if (top.empty()) return "no topics yet";
  std::string text = "top";
  for (std::size_t i = 0; i < top.size(); ++i) {
    text.append(i == 0 ? " " : ", ")
        .append(zmtp::quote(top[i].first))
        .append(" ")
        .append(std::to_string(top[i].second));
  }
  if (other_topics_ > 0) text.append(", other topics ").append(std::to_string(other_topics_));
  return text;
}

// Yields two members without braces around them; `rates_json` places them inside its object.
std::string Stats::topics_json() const {
  std::string text = "\"top\":[";
  const auto top = busiest();
  for (std::size_t i = 0; i < top.size(); ++i) {
    if (i > 0) text += ',';
    text.append("{\"topic\":")
        .append(json_frame(top[i].first))
        .append(",\"msgs\":")
        .append(std::to_string(top[i].second))
        .append("}");
  }
  return text.append("],\"other_topics\":").append(std::to_string(other_topics_));
}

// Starts with a comma and ends with the closing brace, so the caller must already have opened the
// object and written at least one member.
std::string Stats::rates_json(std::uint64_t messages, std::uint64_t bytes,
                              std::chrono::milliseconds over) const {
  std::string text = ",\"msgs_per_s\":";
  text.append(std::to_string(per_second(messages, over)))
      .append(",\"bytes_per_s\":")
      .append(std::to_string(per_second(bytes, over)))
      .append(",\"total_msgs\":")
      .append(std::to_string(total_messages_))
      .append(",\"total_bytes\":")
      .append(std::to_string(total_bytes_))
      .append(",")
      .append(topics_json())
      .append("}");
  return text;
}

// Ends the interval just as `tick` does. Both reset the same counters, so only one of them can
// report a given interval; the second would show zero rates.
std::string Stats::tick_json(std::chrono::milliseconds elapsed,
                             std::chrono::milliseconds interval) {
  std::string line = "{\"type\":\"tick\",\"elapsed_s\":";
  line.append(seconds_json(elapsed))
      .append(",\"interval_s\":")
      .append(seconds_json(interval))
      .append(rates_json(interval_messages_, interval_bytes_, interval));
  interval_messages_ = interval_bytes_ = 0;
  return line;
}

std::string Stats::summary_json(std::chrono::milliseconds elapsed) const {
  std::string line = "{\"type\":\"summary\",\"elapsed_s\":";
  return line.append(seconds_json(elapsed))
      .append(rates_json(total_messages_, total_bytes_, elapsed));
}

std::string Stats::tick(std::chrono::milliseconds elapsed, std::chrono::milliseconds interval,
                        bool last) {
  std::string line;
  // Whole seconds are cut, not rounded: an ordinary tick at 5003 ms reads "5s: ". A last tick at
  // 5400 ms reads "5.4s: ", while one at exactly 6000 ms still reads "6s: ".
  if (!last || elapsed.count() % 1000 == 0) {
    line = std::to_string(elapsed.count() / 1000) + "s: ";
  } else {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1fs: ", static_cast<double>(elapsed.count()) / 1000);
    line = seconds;
  }
  line.append(std::to_string(per_second(interval_messages_, interval)))
      .append(" msg/s, ")
      .append(std::to_string(per_second(interval_bytes_, interval)))
      .append(" B/s; total ")
      .append(std::to_string(total_messages_))
      .append(" msgs, ")
      .append(std::to_string(total_bytes_))
      .append(" B; ")
      .append(topics_text());
  // Reset only after the line is built, since both rates above read these counters.
  interval_messages_ = interval_bytes_ = 0;
  return line;
}

// Rates here are averages over the whole run, taken from the totals, so a tick before it changes
// nothing in this line.
std::string Stats::summary(std::chrono::milliseconds elapsed) const {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(elapsed.count()) / 1000);
  std::string line = "summary: ";
  line.append(std::to_string(total_messages_))
      .append(" msgs, ")
      .append(std::to_string(total_bytes_))
      .append(" B in ")
      .append(seconds)
      .append(" s (")
      .append(std::to_string(per_second(total_messages_, elapsed)))
      .append(" msg/s, ")
      .append(std::to_string(per_second(total_bytes_, elapsed)))
      .append(" B/s); ")
      .append(topics_text());
  return line;
}

}  // namespace tap
