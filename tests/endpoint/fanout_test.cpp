// The PUB endpoint: which subscriber gets which message (prefix matching on
// the first frame, sets without counts, only ZMTP 3.0 subscription messages
// count), what send() and receive() report, the high-water mark, and a
// subscriber that stops reading: the others get everything in order, it is
// cut off, and memory stays bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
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

// A subscriber's messages may come in pieces, each read on its own, with
// the endpoint holding no buffer for it in between: a subscription longer
// than a read, and a PING, split anywhere, still take effect whole.
TEST(PubEndpoint, SubscriptionsAndPingsInPiecesOverManyReadsTakeEffectWhole) {
  const std::string sync_topic = "\xFF";
  const std::string topic(700, 'T');
  const std::string subscription = RawPeer::frame("\x01" + topic);
  const std::string ping = RawPeer::frame(std::string("\x04PING\x00\x64", 7) + "ctx", 0x04);
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{2}, std::size_t{9}, std::size_t{300}}) {
    SCOPED_TRACE(std::to_string(piece) + "-byte pieces");
    auto pub = test::listening(false);
    RawPeer subscriber(pub.port());
    subscriber.handshake_as("SUB");
    subscriber.subscribe(sync_topic);
    ASSERT_TRUE(test::catch_up(pub, {&subscriber}, sync_topic + "probe"));
    // Turns of the loop now and then between the pieces (but not after the
    // last, whose PONG catching up would read): they arrive over many reads,
    // and the subscriber is read on while a message is part-way.
    const std::string bytes = subscription + ping;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      subscriber.send(bytes.substr(at, piece));
      if (at / piece % 50 == 0 && at + piece < bytes.size()) {
        ASSERT_TRUE(test::catch_up(pub, {&subscriber}, sync_topic + "probe"));
      }
    }
    EXPECT_EQ(subscriber.read(2 + 8), RawPeer::frame("\x04PONGctx", 0x04));
    EXPECT_TRUE(pub.send(test::message({topic.substr(0, 699)})));  // a prefix: not subscribed
    EXPECT_TRUE(pub.send(test::message({topic + "x"})));
    EXPECT_EQ(subscriber.read_message(), std::optional<Frames>({topic + "x"}));
  }
}

TEST(PubEndpoint, SendNeverFailsAndPutsOnTheWireOnlyWhatShouldGo) {
  auto pub = test::listening(false);
  const auto received = pub.receive();
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().text(), "zmtp: PUB sockets can't recv messages");
  EXPECT_TRUE(pub.send(test::message({"nobody listens"})));

  RawPeer subscriber = test::joined_subscriber(pub);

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
  RawPeer subscriber = test::joined_subscriber(pub, 64 * 1024);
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

// A lone message goes out in the turn of the loop that delivers it: the
// turn that runs the delivery writes it, with no later turn (and no wait for
// the system's events) before the subscriber has it. Loopback hands the
// bytes over within the write itself.
TEST(PubEndpoint, ALoneMessageIsWrittenInTheTurnThatDeliversIt) {
  auto pub = test::listening(false);
  RawPeer subscriber = test::joined_subscriber(pub);
  for (int i = 0; i < 3; ++i) {
    // The previous write's completion is taken in first, as it is between
    // two messages of a sparse stream.
    zmtp::run_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(pub.send(test::message({"lone " + std::to_string(i)})));
    zmtp::run_for(std::chrono::milliseconds(0));  // runs what is ready, waits for nothing
    pollfd readable{subscriber.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 0), 1) << "message " << i << " waits for a later turn";
    EXPECT_EQ(subscriber.read_message(), Frames{"lone " + std::to_string(i)});
  }
}

// A queue of messages of every size, written while the subscriber's window
// is small, so that writes stop part-way through messages of each kind: runs
// of small messages (which a write copies into one buffer), messages just
// over that size, and large ones between them. Every message comes whole
// and in order.
TEST(PubEndpoint, MixedSizesSurvivePartialWrites) {
  const std::vector<std::size_t> sizes = {1,   63,  64,   200, 511,    512, 513,
                                          600, 100, 2000, 40,  70'000, 5,   33'000};
  auto pub = test::listening(false);
  RawPeer subscriber = test::joined_subscriber(pub, 16 * 1024);
  auto body = [&](int seq) {
    std::string text = std::to_string(seq) + ":";
    text.resize(std::max(text.size(), sizes[seq % sizes.size()]),
                static_cast<char>('a' + seq % 26));
    return text;
  };
  constexpr int kMessages = 3'000;
  for (int seq = 0; seq < kMessages; ++seq) ASSERT_TRUE(pub.send(test::message({body(seq)})));
  for (int seq = 0; seq < kMessages; ++seq) {
    auto frames = subscriber.read_message();
    ASSERT_TRUE(frames) << "cut off at message " << seq;
    ASSERT_EQ(*frames, Frames{body(seq)});
  }
}

// A subscriber's stream read in bursts, as a busy GUI reads: 200 ms reading,
// 300 ms paused, beginning with a pause. Single-frame messages "<seq> ..."
// of `size` bytes are checked in order; reads are large, so that the reader
// is fast while it reads.
class BurstyReader {
 public:
  BurstyReader(RawPeer& peer, int messages, std::size_t size)
      : peer_(peer), messages_(messages), size_(size), thread_([this] { run(); }) {}
  ~BurstyReader() { thread_.join(); }

  bool done() const { return finished_.load(); }
  // Empty if every message came whole and in order.
  std::string failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  void fail(std::string why) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(why);
  }
  void run() {
    std::string bytes;
    std::size_t at = 0;
    int seq = 0;
    auto burst_end = test::Clock::now();
    while (seq < messages_) {
      if (test::Clock::now() >= burst_end) {
        std::this_thread::sleep_for(300ms);
        burst_end = test::Clock::now() + 200ms;
      }
      pollfd p{peer_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return fail("nothing came at message " + std::to_string(seq));
      char buffer[256 * 1024];
      const auto got = ::recv(peer_.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0) return fail("cut off at message " + std::to_string(seq));
      if (got < 0) continue;
      bytes.append(buffer, static_cast<std::size_t>(got));
      for (;;) {
        const std::string_view rest = std::string_view(bytes).substr(at);
        const auto next = RawPeer::frame_at(rest);
        if (!next || rest.size() < next->whole()) break;
        const std::string_view frame = rest.substr(next->head, next->size);
        if (next->flags != (next->size > 255 ? 0x02 : 0x00) || frame.size() != size_ ||
            !frame.starts_with(std::to_string(seq) + " "))
          return fail("message " + std::to_string(seq) + " is not the next one");
        at += next->whole();
        ++seq;
      }
      bytes.erase(0, at);
      at = 0;
    }
    finished_ = true;
  }

  RawPeer& peer_;
  const int messages_;
  const std::size_t size_;
  mutable std::mutex mutex_;
  std::string failure_;
  std::atomic<bool> finished_{false};
  std::jthread thread_;
};

// A subscriber that reads in bursts, however long its pauses make its
// backlog, has not stopped reading: it gets every message in order and is
// never cut off, with large messages and with small ones.
TEST(PubEndpoint, ASubscriberThatReadsInBurstsIsKept) {
  struct Case {
    const char* name;
    std::size_t size;
    int messages;
    int per_slice;  // published per millisecond of the loop
  };
  const Case cases[] = {
      {"1 MiB messages", 1 << 20, 192, 1},
      {"200 B messages", 200, 400'000, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pub = test::listening(false);
    test::StderrCapture capture;
    RawPeer subscriber = test::joined_subscriber(pub, 64 * 1024);
    std::string payload(c.size, 'p');
    {
      BurstyReader reader(subscriber, c.messages, c.size);
      for (int seq = 0; seq < c.messages; ++seq) {
        const std::string head = std::to_string(seq) + " ";
        std::copy(head.begin(), head.end(), payload.begin());
        EXPECT_TRUE(pub.send(test::message({payload})));
        if ((seq + 1) % c.per_slice == 0) zmtp::run_for(1ms);
      }
      EXPECT_TRUE(
          test::eventually([&] { return reader.done() || !reader.failure().empty(); }, 120s));
      EXPECT_EQ(reader.failure(), "");
    }
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(pub.connections(), 1u);
  }
}

// One message larger than the stalled bound, to a subscriber that reads it,
// is no stall: the subscriber gets it whole and stays.
TEST(PubEndpoint, OneMessageOverTheStalledBoundReachesAReader) {
  auto pub = test::listening(false);
  test::StderrCapture capture;
  RawPeer subscriber = test::joined_subscriber(pub);
  const std::string large(40 << 20, 'l');
  ASSERT_TRUE(pub.send(test::message({"large", large})));
  ASSERT_TRUE(pub.send(test::message({"after"})));
  const auto frames = subscriber.read_message(30s);
  ASSERT_TRUE(frames) << "cut off";
  EXPECT_TRUE(*frames == (Frames{"large", large})) << "not the message sent";
  EXPECT_EQ(subscriber.read_message(), Frames{"after"});
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(pub.connections(), 1u);
}

// One subscriber of the first endpoint stops reading while well over its
// bound is published to both endpoints. The readers on both get every
// message in order; the stalled one is cut off once it has taken nothing for
// the write deadline, with its line; it gets an unbroken run of messages (at
// most cut inside the last) and then its connection closes.
TEST(PubEndpoint, AStalledSubscriberIsCutOffWithoutHoldingUpOthersOrMemory) {
  constexpr int kMessages = 1024;  // 64 KiB each: 64 MiB, past the 32 MiB bound
  constexpr int kWindow = 64;      // how far the sender may run ahead of the readers
  const std::string payload(64 * 1024, 'p');
  auto seq_frame = [](int seq) { return "seq " + std::to_string(seq); };

  auto first = test::listening(false);
  auto second = test::listening(false);
  test::StderrCapture capture;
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

  // Cut off within its deadline (5 s), far within this one.
  EXPECT_TRUE(test::eventually(
      [&] {
        peak = std::max(peak, test::resident_kib());
        return first.connections() == 1;
      },
      30s));
  EXPECT_EQ(capture.text(), "zmtp: dropped peer 127.0.0.1:" + std::to_string(stalled.local_port()) +
                                " on \"tcp://127.0.0.1:0\": zmtp: stopped reading with more than "
                                "32 MiB unwritten\n");

  // What the stalled subscriber may pin (what was published until it was cut
  // off: 64 MiB), with generous room for the readers' window, the allocator
  // and the rest of the process. (The sanitizer's quarantine keeps freed
  // memory resident, and ThreadSanitizer's shadow grows with what is
  // touched, so not there.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak - baseline, (64 + 96) * 1024) << "KiB above the start";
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
