// A large audience: hundreds of raw subscribers on the slaves' port, enough
// for the bridge to spread each turn's writes over its writer threads, while
// others join and leave (closing or resetting) as the master streams. Every
// steady subscriber gets every message whole and in order, a subscriber that
// joins mid-stream gets every one from some message on up to the last, and
// nobody who leaves of its own accord costs a line.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "raw_peer.hpp"
#include "relaying_bridge.hpp"
#include "wait.hpp"

namespace test {
namespace {

// Past the bridge's threshold for spreading its writes, with room to spare
// for the subscribers that come and go.
constexpr std::size_t kSteady = 400;
constexpr std::size_t kComing = 40;  // present at any time besides the steady
constexpr std::size_t kChurnPerRound = 10;
constexpr int kRounds = 30;
constexpr int kPerRound = 40;
constexpr int kMessages = kRounds * kPerRound;

// Large enough that a subscriber's socket fills now and then, so that some
// writes are partial and drained after the turn.
std::string payload(int seq) {
  return std::string(300 + seq % 7, static_cast<char>('a' + seq % 26));
}

// What a subscriber has read: the messages in order from its first, which
// for a steady subscriber is the first of the stream.
struct Stream {
  RawPeer peer;
  int first = -1;  // the first message's number, once one came
  int next = 0;    // the number the next message must have
  bool ended = false;
  std::string fault;

  explicit Stream(RawPeer p) : peer(std::move(p)) {}

  // Reads what has arrived (and the rest of a message begun).
  void take_available() {
    while (fault.empty() && !ended && wait_readable(peer.fd(), std::chrono::milliseconds(0)))
      take(peer.read_message(std::chrono::seconds(10)));
  }
  void take(const std::optional<Frames>& message) {
    if (!message) {
      fault = "stream ended: " + peer.short_read();
      return;
    }
    const Frames& frames = *message;
    if (frames == Frames{"probe"}) {
      if (first >= 0) fault = "a probe after message " + std::to_string(next - 1);
      return;
    }
    if (frames == Frames{"end"}) {
      ended = true;
      return;
    }
    if (frames.size() != 2 || frames[0].empty()) {
      fault = "a message of " + std::to_string(frames.size()) + " frames";
      return;
    }
    const int seq = std::stoi(frames[0]);
    if (first < 0) first = next = seq;
    if (seq != next || frames[1] != payload(seq))
      fault = "message " + std::to_string(seq) + " where " + std::to_string(next) + " was due";
    ++next;
  }
};

RawPeer subscriber() {
  RawPeer peer(kSlavesPort);
  peer.handshake_as("SUB");
  peer.subscribe("");
  return peer;
}

TEST(LargeAudience, SteadySubscribersGetEveryMessageWhileOthersComeAndGo) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_GE(limit.rlim_cur, kSteady + kComing + 100) << "descriptors for the subscribers";

  // The bridge alone, with raw peers only.
  RelayingBridge relay;
  ASSERT_TRUE(relay.launch());
  auto& bridge = relay.bridge();
  RawPeer master(kMasterPort);
  master.join_as("PUB");

  std::deque<Stream> steady;
  for (std::size_t i = 0; i < kSteady; ++i) steady.emplace_back(subscriber());
  const auto joined = wait_until_subscribed({
      .receivers = steady.size(),
      .probe = [&](int) { master.send(RawPeer::message({"probe"})); },
      .reached = [&](std::size_t i) { return wait_readable(steady[i].peer.fd(), 0ms); },
      .pace = 20ms,
  });
  ASSERT_TRUE(joined) << joined.why() << "\n" << bridge.report();

  std::deque<Stream> coming;
  std::vector<Stream> left_early;  // kept to check what they had
  for (std::size_t i = 0; i < kComing; ++i) coming.emplace_back(subscriber());
  std::size_t leavers = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::string bytes;
    for (int i = 0; i < kPerRound; ++i) {
      const int seq = round * kPerRound + i;
      bytes += RawPeer::message({std::to_string(seq), payload(seq)});
    }
    master.send(bytes);
    // The oldest of those that come and go leave, half with a reset, and as
    // many new ones join.
    for (std::size_t i = 0; i < kChurnPerRound; ++i) {
      Stream& leaving = coming.front();
      leaving.take_available();
      if (++leavers % 2 == 0)
        leaving.peer.reset();
      else
        leaving.peer.close();
      if (!leaving.fault.empty()) left_early.push_back(std::move(leaving));
      coming.pop_front();
      coming.emplace_back(subscriber());
    }
    for (auto& s : steady) s.take_available();
    for (auto& s : coming) s.take_available();
  }

  // "end" until everyone still there has one: the last subscribers to join
  // may have been subscribed only by then.
  std::vector<Stream*> present;
  for (auto& s : steady) present.push_back(&s);
  for (auto& s : coming) present.push_back(&s);
  const auto ended = wait_until_subscribed({
      .receivers = present.size(),
      .probe = [&](int) { master.send(RawPeer::message({"end"})); },
      .reached =
          [&](std::size_t i) {
            present[i]->take_available();
            return present[i]->ended || !present[i]->fault.empty();
          },
      .pace = 20ms,
  });
  ASSERT_TRUE(ended) << ended.why() << "\n" << bridge.report();

  for (std::size_t i = 0; i < steady.size(); ++i) {
    SCOPED_TRACE("steady subscriber " + std::to_string(i));
    EXPECT_EQ(steady[i].fault, "");
    EXPECT_EQ(steady[i].first, 0);
    EXPECT_EQ(steady[i].next, kMessages);
  }
  for (std::size_t i = 0; i < coming.size(); ++i) {
    SCOPED_TRACE("subscriber that joined late " + std::to_string(i));
    EXPECT_EQ(coming[i].fault, "");
    // From some message on, up to the last.
    if (coming[i].first >= 0) {
      EXPECT_EQ(coming[i].next, kMessages);
    }
  }
  for (const auto& s : left_early) ADD_FAILURE() << "a subscriber that left: " << s.fault;

  bridge.pump();
  EXPECT_EQ(bridge.err(), "");
  EXPECT_TRUE(bridge.running());
}

}  // namespace
}  // namespace test
