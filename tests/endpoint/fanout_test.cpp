// The PUB endpoint: which subscriber gets which message (prefix matching on
// the first frame, sets without counts, only ZMTP 3.0 subscription messages
// count), what send() and receive() report, the high-water mark, and a
// subscriber that stops reading: the others get everything in order, it is
// cut off, and memory stays bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_support.hpp"

namespace {

using namespace std::chrono_literals;
using test::RawPeer;
using Frames = std::vector<std::string>;

TEST(PubEndpoint, SubscribersGetWhatTheirSubscriptionsMatch) {
  struct Case {
    const char* name;
    std::string sends;  // after the handshake
    std::vector<Frames> receives;
  };
  auto sub = [](std::string_view topic) {
    return RawPeer::frame(std::string(1, '\x01').append(topic));
  };
  auto cancel = [](std::string_view topic) {
    return RawPeer::frame(std::string(1, '\x00').append(topic));
  };
  const std::vector<Frames> sent = {{"AB"}, {"ABC"}, {"A"}, {"XAB"}, {"X", "AB"}};
  const std::vector<Case> cases = {
      {"topic AB", sub("AB"), {{"AB"}, {"ABC"}}},
      {"empty topic", sub(""), sent},
      {"no topic that matches", "", {}},
      {"subscribed twice, cancelled once", sub("AB") + sub("AB") + cancel("AB"), {}},
      {"cancelling another topic", sub("AB") + cancel("A"), {{"AB"}, {"ABC"}}},
      {"overlapping topics deliver once", sub("A") + sub("AB"), {{"AB"}, {"ABC"}, {"A"}}},
      {"not subscription messages",
       RawPeer::frame("\x02"
                      "AB") +
           RawPeer::frame("") + RawPeer::message({"\x01", "AB"}) +
           RawPeer::message({"\x01"
                             "AB",
                             ""}),
       {}},
  };

  auto pub = test::listening(false);
  RawPeer silent(pub.port());  // never subscribes to anything
  silent.handshake_as("SUB");
  // Each peer also subscribes to 0xFF, last, so that catching up on that
  // topic shows its other subscriptions have been read.
  const std::string sync_topic = "\xFF";
  std::vector<RawPeer> peers;
  std::vector<RawPeer*> all;
  for (const auto& c : cases) {
    auto& peer = peers.emplace_back(pub.port());
    peer.handshake_as("SUB");
    peer.send(c.sends);
    peer.subscribe(sync_topic);
  }
  for (auto& peer : peers) all.push_back(&peer);
  ASSERT_TRUE(test::catch_up(pub, all, sync_topic + "probe"));

  for (const auto& frames : sent) EXPECT_TRUE(pub.send(test::message(frames)));
  EXPECT_TRUE(pub.send(test::message({sync_topic + "end"})));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::vector<Frames> received;
    for (;;) {
      auto frames = peers[i].read_message();
      ASSERT_TRUE(frames);
      if (*frames == Frames{sync_topic + "end"}) break;
      if (!frames->at(0).starts_with(sync_topic)) received.push_back(*frames);
    }
    EXPECT_EQ(received, cases[i].receives);
  }
  EXPECT_TRUE(silent.silent_for(100ms));
}

TEST(PubEndpoint, SendNeverFailsAndPutsOnTheWireOnlyWhatShouldGo) {
  auto pub = test::listening(false);
  const auto received = pub.receive();
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().text(), "zmtp: PUB sockets can't recv messages");
  EXPECT_TRUE(pub.send(test::message({"nobody listens"})));

  RawPeer subscriber(pub.port());
  subscriber.handshake_as("SUB");
  subscriber.subscribe("");
  ASSERT_TRUE(test::catch_up(pub, {&subscriber}));

  // A message without frames puts nothing on the wire.
  EXPECT_TRUE(pub.send(zmtp::Message()));
  EXPECT_TRUE(pub.send(test::message({"after nothing"})));
  EXPECT_EQ(subscriber.read_message(), Frames{"after nothing"});

  // A negative high-water mark discards everything; 0 lifts the limit.
  ASSERT_TRUE(pub.set_option("HWM", std::int64_t{-1}));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pub.send(test::message({"discarded"})));
  ASSERT_TRUE(pub.set_option("HWM", std::int64_t{0}));
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(pub.send(test::message({std::to_string(i)})));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(subscriber.read_message(), Frames{std::to_string(i)});

  // A subscriber that has gone changes nothing for the sender.
  subscriber.close();
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(pub.send(test::message({"to nobody"})));
}

// A subscriber that reads, but is more than the stalled bound behind, keeps
// its stream: it is cut off only if it takes nothing while that much more is
// queued for it.
TEST(PubEndpoint, ASubscriberThatStillReadsMayFallFurtherBehind) {
  const std::string payload(64 * 1024, 'p');
  auto seq_frame = [](int seq) { return "seq " + std::to_string(seq); };
  auto pub = test::listening(false);
  RawPeer subscriber(pub.port());
  const int small_buffer = 64 * 1024;  // keeps the backlog in the endpoint, not the kernel
  ::setsockopt(subscriber.fd(), SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
  subscriber.handshake_as("SUB");
  subscriber.subscribe("");
  ASSERT_TRUE(test::catch_up(pub, {&subscriber}));
  int sent = 0, read = 0;
  auto send = [&](int count) {
    for (int i = 0; i < count; ++i, ++sent)
      EXPECT_TRUE(
          pub.send(zmtp::Message::from_frames({std::string_view(seq_frame(sent)), payload})));
  };
  auto read_up_to = [&](int end) {
    while (read < end) {
      auto frames = subscriber.read_message();
      ASSERT_TRUE(frames) << "cut off at message " << read;
      if (frames->size() == 1) continue;  // a probe
      ASSERT_EQ(*frames, (Frames{seq_frame(read), payload}));
      ++read;
    }
  };

  send(480);  // 30 MiB: under the bound
  read_up_to(192);
  send(450);  // 28 MiB more: over 32 MiB behind, but the subscriber took some
  read_up_to(sent);
  ASSERT_TRUE(pub.send(test::message({"still there"})));
  EXPECT_EQ(subscriber.read_message(), Frames{"still there"});
}

// One subscriber of the first endpoint stops reading while well over its
// bound is published to both endpoints. The readers on both get every
// message in order; the stalled one gets an unbroken run of messages (at
// most cut inside the last) and then its connection closes.
TEST(PubEndpoint, AStalledSubscriberIsCutOffWithoutHoldingUpOthersOrMemory) {
  constexpr int kMessages = 4096;  // 64 KiB each: 256 MiB, far past the 32 MiB bound
  constexpr int kWindow = 64;      // how far the sender may run ahead of the readers
  const std::string payload(64 * 1024, 'p');
  auto seq_frame = [](int seq) { return "seq " + std::to_string(seq); };

  auto first = test::listening(false);
  auto second = test::listening(false);
  RawPeer stalled(first.port()), reader_first(first.port()), reader_second(second.port());
  for (auto* peer : {&stalled, &reader_first, &reader_second}) {
    peer->handshake_as("SUB");
    peer->subscribe("");
  }
  ASSERT_TRUE(test::catch_up(first, {&stalled, &reader_first}));
  ASSERT_TRUE(test::catch_up(second, {&reader_second}));

  std::mutex mutex;
  int progress[2] = {0, 0};
  bool reader_failed = false;
  std::vector<std::jthread> readers;
  RawPeer* reading[2] = {&reader_first, &reader_second};
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&, r] {
      for (int seq = 0; seq < kMessages; ++seq) {
        auto frames = reading[r]->read_message(30s);
        const bool good = frames && *frames == Frames{seq_frame(seq), payload};
        std::lock_guard lock(mutex);
        if (!good) {
          ADD_FAILURE() << "reader " << r << " at message " << seq;
          reader_failed = true;
        } else {
          progress[r] = seq + 1;
        }
        if (!good) return;
      }
    });

  const long baseline = test::resident_kib();
  long peak = baseline;
  for (int seq = 0; seq < kMessages; ++seq) {
    // The readers read on their own threads; this one runs the layer.
    ASSERT_TRUE(test::eventually(
        [&] {
          std::lock_guard lock(mutex);
          return reader_failed || std::min(progress[0], progress[1]) >= seq - kWindow;
        },
        60s));
    {
      std::lock_guard lock(mutex);
      ASSERT_FALSE(reader_failed);
    }
    const auto msg = zmtp::Message::from_frames({std::string_view(seq_frame(seq)), payload});
    EXPECT_TRUE(first.send(msg));
    EXPECT_TRUE(second.send(msg));
    if (seq % 64 == 0) peak = std::max(peak, test::resident_kib());
  }
  // Both read everything, or failed; then they are joined.
  EXPECT_TRUE(test::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return reader_failed || std::min(progress[0], progress[1]) == kMessages;
      },
      60s));
  readers.clear();

  // What the stalled subscriber may pin (32 MiB), with generous room for the
  // readers' window, the allocator and the rest of the process. (The
  // sanitizer's quarantine keeps freed memory resident, so not there.)
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak - baseline, (32 + 96) * 1024) << "KiB above the start";
#endif

  const auto drained = stalled.read_until_closed(60s);
  ASSERT_TRUE(drained) << "the stalled subscriber is still connected";
  std::size_t at = 0;
  int seq = 0;
  for (;; ++seq) {
    // Walk whole messages; whatever is left is the start of one.
    const std::string expected = RawPeer::message({seq_frame(seq), payload});
    if (drained->size() - at < expected.size()) break;
    ASSERT_EQ(drained->compare(at, expected.size(), expected), 0) << "gap before message " << seq;
    at += expected.size();
  }
  EXPECT_LT(seq, kMessages);
  EXPECT_EQ(drained->compare(at, std::string::npos, RawPeer::message({seq_frame(seq), payload}), 0,
                             drained->size() - at),
            0);
}

}  // namespace
