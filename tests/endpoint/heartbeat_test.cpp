// Heartbeats: a single PING command frame is answered at once with a PONG
// carrying its context and goes no further; a PONG is taken and dropped.
// Every other command-marked message is an ordinary message as before, and
// a PONG never lands inside a message the endpoint is writing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "endpoint_support.hpp"

namespace {

using namespace std::chrono_literals;
using test::RawPeer;
using Frames = std::vector<std::string>;

// name length, "PING", a two-byte time-to-live, the context
std::string ping_body(std::string_view context) {
  return std::string("\x04PING\x00\x64", 7) + std::string(context);
}
std::string ping(std::string_view context, std::uint8_t flags = 0x04) {
  return RawPeer::frame(ping_body(context), flags);
}
std::string pong(std::string_view context) {
  return RawPeer::frame("\x04PONG" + std::string(context), 0x04);
}

struct Case {
  const char* name;
  std::string sends;
  std::string answer;               // what the endpoint writes back
  std::optional<Frames> forwarded;  // what receive() gives on a SUB endpoint
};

std::vector<Case> cases() {
  const std::string longest(16, 'c'), too_long(17, 'c');
  return {
      {"PING with a context", ping("ctx"), pong("ctx"), std::nullopt},
      {"PING with the longest context", ping(longest), pong(longest), std::nullopt},
      {"PING without a context", ping(""), pong(""), std::nullopt},
      {"PONG", pong("ctx"), "", std::nullopt},
      {"PING with MORE", ping("ctx", 0x05) + RawPeer::frame("x"), "",
       Frames{ping_body("ctx"), "x"}},
      {"another command", RawPeer::frame("\x05HELLO", 0x04), "", Frames{"\x05HELLO"}},
      {"PING with a context too long", ping(too_long), "", Frames{ping_body(too_long)}},
  };
}

// A PING with context "sync" after each case: its PONG must be the next
// thing after the case's own answer, and the ordinary message after it the
// next thing receive() gives after what the case forwards.
TEST(Heartbeat, MasterPingsAreAnsweredAndNeverReceived) {
  auto sub = test::listening(true);
  test::Inbox inbox(sub);
  RawPeer master(sub.port());
  master.handshake_as("PUB");
  ASSERT_EQ(master.read(3), std::string("\x00\x01\x01", 3));
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    master.send(c.sends + ping("sync") + RawPeer::message({"barrier"}));
    const std::string expected = c.answer + pong("sync");
    EXPECT_EQ(master.read(expected.size()), expected);
    if (c.forwarded) {
      EXPECT_EQ(inbox.next(), test::ok(*c.forwarded));
    }
    EXPECT_EQ(inbox.next(), test::ok({"barrier"}));
  }
}

TEST(Heartbeat, SubscriberPingsAreAnsweredAndOtherCommandsLeftAlone) {
  auto pub = test::listening(false);
  RawPeer subscriber(pub.port());
  subscriber.handshake_as("SUB");
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    subscriber.send(c.sends + ping("sync"));
    const std::string expected = c.answer + pong("sync");
    EXPECT_EQ(subscriber.read(expected.size()), expected);
  }
  subscriber.subscribe("");
  EXPECT_TRUE(test::catch_up(pub, {&subscriber}));
}

TEST(Heartbeat, APongNeverLandsInsideAMessage) {
  auto pub = test::listening(false);
  RawPeer subscriber = test::joined_subscriber(pub);

  // Four frames of 1 MiB: far more than the socket buffers of a peer that
  // is not reading, so most of it is still queued when the PING arrives.
  Frames big;
  for (char c : {'a', 'b', 'c', 'd'}) big.emplace_back(1 << 20, c);
  ASSERT_TRUE(pub.send(test::message(big)));
  subscriber.send(ping("mid"));

  Frames frames;
  bool ponged = false;
  while (!ponged || frames.size() < big.size()) {
    const std::string header = subscriber.read(2);
    ASSERT_EQ(header.size(), 2u);
    std::uint64_t size = static_cast<std::uint8_t>(header[1]);
    if (header[0] & 0x02) {
      const std::string rest = subscriber.read(7);
      ASSERT_EQ(rest.size(), 7u);
      for (char c : rest) size = (size << 8) | static_cast<std::uint8_t>(c);
    }
    const std::string body = subscriber.read(size);
    ASSERT_EQ(body.size(), size);
    if (header[0] & 0x04) {
      EXPECT_TRUE(frames.empty() || frames.size() == big.size())
          << "PONG after frame " << frames.size();
      EXPECT_EQ(body, "\x04PONGmid");
      ponged = true;
    } else {
      frames.push_back(body);
    }
  }
  EXPECT_EQ(frames, big);
}

// A master cut off for the heartbeat replies it leaves unread has nothing
// relayed after it was cut: the messages it sent behind its PINGs, already
// received in the same read, are not handed on; receive() gives the reason.
TEST(Heartbeat, AMasterCutOffHasNothingRelayedAfterwards) {
  auto sub = test::listening(true);
  test::Inbox inbox(sub);
  test::StderrCapture capture;
  RawPeer master(sub.port(), "127.0.0.1", 4096);
  master.handshake_as("PUB");
  std::string flood;
  for (int i = 0; i < 1100; ++i) flood += ping("");
  master.send(flood + RawPeer::message({"after the cut"}));
  EXPECT_EQ(inbox.next(), test::failed("zmtp: left more than 1024 heartbeat replies unread"));
  EXPECT_EQ(inbox.next(200ms), std::nullopt);
  EXPECT_TRUE(master.closed_by_peer());
}

}  // namespace
