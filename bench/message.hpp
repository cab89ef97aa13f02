// The benchmark's message and the check every subscriber runs on it. A message
// is two frames, as a master's trade is: an 8-byte topic and a 120-byte body
// that holds a kind (warm-up or data), a sequence number, a send timestamp and
// a fixed filler pattern. The check is a small state machine fed one frame at
// a time; it counts what a bridge must never do (lose, duplicate, reorder or
// alter a message) and notes when the last data message has arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

namespace bench {

inline constexpr std::size_t kTopicSize = 8;
inline constexpr std::size_t kBodySize = 120;
inline constexpr char kTopic[kTopicSize + 1] = "QVTRADE1";

// Body layout: [0,4) magic, [4,8) kind, [8,16) sequence, [16,24) timestamp in
// nanoseconds of CLOCK_MONOTONIC (the sender and the receivers share one
// process, so one clock), [24,120) filler.
inline constexpr std::uint32_t kMagic = 0x4e425651;  // "QVBN"
inline constexpr std::size_t kFillerOffset = 24;

enum class Kind : std::uint32_t { warm_up = 1, data = 2 };

inline std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The filler is the same for every message, so checking it is one memcmp;
// the sequence number already tells one message from another.
inline const std::uint8_t* filler() {
  static const auto bytes = [] {
    std::vector<std::uint8_t> v(kBodySize - kFillerOffset);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return v;
  }();
  return bytes.data();
}

inline void encode_body(std::uint8_t* body, Kind kind, std::uint64_t seq, std::int64_t timestamp) {
  const auto kind_value = static_cast<std::uint32_t>(kind);
  std::memcpy(body, &kMagic, 4);
  std::memcpy(body + 4, &kind_value, 4);
  std::memcpy(body + 8, &seq, 8);
  std::memcpy(body + 16, &timestamp, 8);
  std::memcpy(body + kFillerOffset, filler(), kBodySize - kFillerOffset);
}

// What one subscriber has seen so far. Data sequence numbers run from 0 to
// expected - 1; warm-up messages come before them and are only noted.
struct StreamCheck {
  std::uint64_t expected = 0;  // data messages the run will send
  bool record_latency = false;

  bool warmed = false;  // has seen at least one warm-up message
  bool done = false;    // has seen data message expected - 1
  std::int64_t done_ns = 0;
  std::uint64_t next = 0;  // next data sequence number due
  std::uint64_t received = 0;
  std::uint64_t lost = 0;       // sequence numbers skipped over
  std::uint64_t reordered = 0;  // sequence numbers at or below one already seen
  std::uint64_t corrupt = 0;    // frames or messages not as sent
  std::vector<std::int64_t> latencies;

  // Feeds one frame; `more` is the frame's MORE flag. Returns true when this
  // frame completed the subscriber's run.
  bool on_frame(const void* data, std::size_t size, bool more) {
    switch (state_) {
      case State::topic:
        if (size != kTopicSize || !more || std::memcmp(data, kTopic, kTopicSize) != 0) {
          ++corrupt;
          state_ = more ? State::skip : State::topic;
          return false;
        }
        state_ = State::body;
        return false;
      case State::body:
        state_ = more ? State::skip : State::topic;
        if (more || size != kBodySize) {
          ++corrupt;
          return false;
        }
        return on_body(static_cast<const std::uint8_t*>(data));
      case State::skip:
        if (!more) state_ = State::topic;
        return false;
    }
    return false;
  }

  // Called once the run is over: a tail that never came is lost.
  void finish() {
    if (!done && expected > next) lost += expected - next;
  }

 private:
  enum class State { topic, body, skip };
  State state_ = State::topic;

  bool on_body(const std::uint8_t* body) {
    std::uint32_t magic = 0;
    std::uint32_t kind = 0;
    std::uint64_t seq = 0;
    std::int64_t timestamp = 0;
    std::memcpy(&magic, body, 4);
    std::memcpy(&kind, body + 4, 4);
    std::memcpy(&seq, body + 8, 8);
    std::memcpy(&timestamp, body + 16, 8);
    if (magic != kMagic ||
        std::memcmp(body + kFillerOffset, filler(), kBodySize - kFillerOffset) != 0) {
      ++corrupt;
      return false;
    }
    if (kind == static_cast<std::uint32_t>(Kind::warm_up)) {
      if (received > 0) ++reordered;  // every warm-up is sent before the first data message
      warmed = true;
      return false;
    }
    if (kind != static_cast<std::uint32_t>(Kind::data)) {
      ++corrupt;
      return false;
    }
    if (seq < next || done) {
      ++reordered;
      return false;
    }
    if (seq > next) lost += seq - next;
    next = seq + 1;
    ++received;
    if (record_latency) latencies.push_back(now_ns() - timestamp);
    if (next == expected) {
      done = true;
      done_ns = now_ns();
      return true;
    }
    return false;
  }
};

}  // namespace bench
