// The pacing of an endpoint's lines about peers, on a fake clock: the first
// lines of each second as they are, then one summary per kind and second,
// with bounded counts whatever a flood from many addresses sends.
#include "zmtp/log/log_limiter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zmtp::LogLimiter;
using zmtp::PeerLine;

constexpr std::string_view kAddress = "tcp://*:5567";
const std::string kTimeout =
    "zmtp: could not initialize ZMTP connection: zmtp: could not exchange greetings: zmtp: could "
    "not recv greeting: could not read ZMTP greeting: i/o timeout";
const std::string kEof =
    "zmtp: could not initialize ZMTP connection: zmtp: could not exchange greetings: zmtp: could "
    "not recv greeting: could not read ZMTP greeting: EOF";
const std::string kReplies = "zmtp: left more than 1024 heartbeat replies unread";

struct Log {
  std::vector<std::string> lines;
  LogLimiter limiter{[this](std::string_view line) { lines.emplace_back(line); }};
  LogLimiter::Clock::time_point start{};

  void failed(std::chrono::milliseconds at, std::string_view peer, const std::string& reason) {
    limiter.line(PeerLine::failed_handshake, start + at, kAddress, peer,
                 "line " + std::to_string(lines.size()), reason);
  }
  void dropped(std::chrono::milliseconds at, std::string_view peer) {
    limiter.line(PeerLine::dropped_peer, start + at, kAddress, peer,
                 "drop " + std::to_string(lines.size()), kReplies);
  }
};

TEST(LogLimiter, AFewLinesASecondGoOutAsTheyAre) {
  Log log;
  for (int i = 0; i < 5; ++i) log.failed(i * 100ms, "10.0.0.1:4000", kEof);
  // A new second: five more.
  for (int i = 0; i < 5; ++i) log.failed(1000ms + i * 10ms, "10.0.0.1:4000", kEof);
  EXPECT_EQ(log.lines.size(), 10u);
  EXPECT_EQ(log.lines[9], "line 9");
  EXPECT_FALSE(log.limiter.next_summary());
}

TEST(LogLimiter, AFloodIsSummedUpOncePerSecondPerKind) {
  Log log;
  // 5 written, then 95 counted: 60 from one host on many ports, 30 from
  // another, 5 from a third; timeouts and ends of stream.
  for (int i = 0; i < 100; ++i) {
    const std::string host = i < 65 ? "10.0.0.5" : i < 95 ? "[2001:db8::7]" : "10.0.0.9";
    log.failed(std::chrono::milliseconds(i), host + ":" + std::to_string(40000 + i),
               i % 4 == 0 ? kEof : kTimeout);
  }
  // Dropped peers have their own count and summary.
  for (int i = 0; i < 7; ++i) log.dropped(std::chrono::milliseconds(500 + i), "10.0.0.5:1");
  ASSERT_EQ(log.lines.size(), 10u);
  ASSERT_TRUE(log.limiter.next_summary());
  EXPECT_EQ(*log.limiter.next_summary(), log.start + 1s);

  log.limiter.write_due(log.start + 999ms);
  EXPECT_EQ(log.lines.size(), 10u) << "nothing is due before the second is over";
  log.limiter.write_due(log.start + 1s);
  ASSERT_EQ(log.lines.size(), 11u) << "the drops' second began later";
  EXPECT_EQ(log.lines[10],
            "could not open a ZMTP connection with \"tcp://*:5567\": 95 more within the second, "
            "for: 72 \"i/o timeout\", 23 \"EOF\"; busiest peers: 10.0.0.5 (60), [2001:db8::7] "
            "(30), 10.0.0.9 (5)");
  log.limiter.write_due(log.start + 1500ms);
  ASSERT_EQ(log.lines.size(), 12u);
  EXPECT_EQ(log.lines[11],
            "dropped 2 more peers on \"tcp://*:5567\" within the second, for: 2 \"left more than "
            "1024 heartbeat replies unread\"; busiest peers: 10.0.0.5 (2)");
  EXPECT_FALSE(log.limiter.next_summary());

  // The flood goes on: each second again starts with its own few lines.
  for (int i = 0; i < 7; ++i) log.failed(2000ms + std::chrono::milliseconds(i), "10.0.0.5:1", kEof);
  EXPECT_EQ(log.lines.size(), 17u);
  // A line after the second is over brings out the pending summary first,
  // even before its timer has run.
  log.failed(3100ms, "10.0.0.5:1", kEof);
  ASSERT_EQ(log.lines.size(), 19u);
  EXPECT_EQ(log.lines[17],
            "could not open a ZMTP connection with \"tcp://*:5567\": 2 more within the second, "
            "for: 2 \"EOF\"; busiest peers: 10.0.0.5 (2)");
  EXPECT_EQ(log.lines[18], "line 17");
}

TEST(LogLimiter, WhatASecondHoldsIsBoundedWhateverTheFlood) {
  Log log;
  for (int i = 0; i < 5; ++i) log.failed(0ms, "10.0.0.1:1", kEof);
  // 10,000 failures from 10,000 addresses with 20 different reasons, the
  // busiest address among the first ones seen.
  for (int i = 0; i < 10'000; ++i) {
    const std::string host = i % 2 == 0 ? "10.9.9.9"
                                        : "10." + std::to_string(i / 65536 % 256) + "." +
                                              std::to_string(i / 256 % 256) + "." +
                                              std::to_string(i % 256);
    log.failed(1ms, host + ":1", "zmtp: reason: " + std::to_string(i % 20));
  }
  log.limiter.write_due(log.start + 1s);
  ASSERT_EQ(log.lines.size(), 6u);
  EXPECT_EQ(log.lines[5],
            "could not open a ZMTP connection with \"tcp://*:5567\": 10000 more within the "
            "second, for: 500 \"0\", 500 \"1\", 500 \"2\", 8500 other; busiest peers: 10.9.9.9 "
            "(5000), 10.0.0.1 (1), 10.0.0.101 (1), and at least 253 more addresses");

  // A reason that quotes a long text from the peer is cut short.
  for (int i = 0; i < 6; ++i)
    log.failed(2000ms, "10.0.0.1:1", "zmtp: peer=\"" + std::string(300, 'x') + "\" not compatible");
  log.limiter.write_due(log.start + 3s);
  ASSERT_EQ(log.lines.size(), 12u);
  EXPECT_EQ(log.lines[11],
            "could not open a ZMTP connection with \"tcp://*:5567\": 1 more within "
            "the second, for: 1 \"peer=\\\"" +
                std::string(122, 'x') + "\"; busiest peers: 10.0.0.1 (1)");
}

}  // namespace
