// When the layer does its work: only while the program runs its loop
// (receive, zmtp::run_until, run_for), and always before that loop waits.
// A call that only queues leaves the wire untouched until the loop runs; what
// a loop's own condition sends is on the wire by the time the loop next
// handles an event.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <string>

#include "endpoint_support.hpp"

namespace {

using namespace std::chrono_literals;
using test::RawPeer;

std::string subscription(char action, std::string_view topic) {
  return RawPeer::frame(std::string(1, action).append(topic));
}
const std::string kAll = subscription('\x01', "");

// Bytes that have arrived at `peer` and wait to be read, looked at without
// running the layer.
int arrived(const RawPeer& peer) {
  int bytes = 0;
  if (::ioctl(peer.fd(), FIONREAD, &bytes) != 0) return -1;
  return bytes;
}

TEST(Loop, SubCallsQueueTheirWritesAndTheLoopWritesThem) {
  struct Case {
    const char* name;
    std::function<zmtp::Status(zmtp::Socket&)> call;
    std::string written;
  };
  const Case cases[] = {
      {"SUBSCRIBE",
       [](zmtp::Socket& sub) { return sub.set_option("SUBSCRIBE", std::string("AB")); },
       subscription('\x01', "AB")},
      {"UNSUBSCRIBE",
       [](zmtp::Socket& sub) { return sub.set_option("UNSUBSCRIBE", std::string()); },
       subscription('\x00', "")},
      {"send",
       [](zmtp::Socket& sub) {
         return sub.send(test::message({"up", "stream"}));
       },
       RawPeer::message({"up", "stream"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sub = test::listening(true);
    RawPeer master(sub.port());
    master.handshake_as("PUB");
    ASSERT_EQ(master.read(kAll.size()), kAll);
    ASSERT_TRUE(c.call(sub));
    // Returned without running the loop: nothing is written yet...
    EXPECT_EQ(arrived(master), 0);
    // ...until the loop turns.
    EXPECT_EQ(master.read(c.written.size()), c.written);
    EXPECT_TRUE(master.silent_for(100ms));
  }
}

TEST(Loop, ASubSendsToNoOneBeforeAPublisherJoinsAndNothingAfterItCloses) {
  auto sub = test::listening(true);
  EXPECT_TRUE(sub.send(test::message({"too early"})));
  RawPeer master(sub.port());
  master.handshake_as("PUB");
  // The master hears the subscription list and nothing of what came before.
  EXPECT_EQ(master.read(kAll.size()), kAll);
  EXPECT_TRUE(master.silent_for(200ms));

  ASSERT_TRUE(sub.close());
  const auto after_close = sub.send(test::message({"too late"}));
  ASSERT_FALSE(after_close);
  EXPECT_EQ(after_close.error().text(), zmtp::errors::closed_connection().text());
}

// A program may send from the condition it runs the loop with (the tap
// feeds its publisher so); that goes out before the loop waits, not once
// some later event happens to wake it.
TEST(Loop, WhatALoopConditionSendsIsWrittenBeforeTheLoopWaits) {
  auto pub = test::listening(false);
  RawPeer subscriber(pub.port());
  subscriber.handshake_as("SUB");
  subscriber.subscribe("");
  ASSERT_TRUE(test::eventually([&] { return pub.subscribed_peers() == 1; }));

  std::size_t sent = 0;
  int sent_bytes = 0;
  std::optional<int> arrived_by_then;
  asio::steady_timer event(zmtp::io_context(), std::chrono::steady_clock::now() + 300ms);
  event.async_wait([&](const std::error_code&) { arrived_by_then = arrived(subscriber); });
  // The next message each time the last one has gone, until the event:
  // whichever look at the condition sent it, it is written before the wait.
  ASSERT_TRUE(zmtp::run_until(
      [&] {
        if (!arrived_by_then && pub.unsent_bytes() == 0) {
          const auto body = "message " + std::to_string(sent++);
          EXPECT_TRUE(pub.send(test::message({body})));
          sent_bytes += static_cast<int>(RawPeer::message({body}).size());
        }
        return arrived_by_then.has_value();
      },
      std::chrono::steady_clock::now() + 10s));
  ASSERT_GE(sent, 1u);
  EXPECT_EQ(*arrived_by_then, sent_bytes) << sent << " sent";
}

}  // namespace
