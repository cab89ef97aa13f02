// What a hostile peer can make an endpoint hold is bounded: a peer past a
// bound is cut off with one diagnostic line naming the endpoint, the peer and
// the reason, and proper peers never come near any bound.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "endpoint_support.hpp"
#include "zmtp/endpoints/endpoint.hpp"

namespace {

using namespace std::chrono_literals;
using test::RawPeer;

// The line an endpoint on test::kAnyPort writes when it cuts `peer` off.
std::string dropped_line(const RawPeer& peer, std::string_view reason) {
  return "zmtp: dropped peer 127.0.0.1:" + std::to_string(peer.local_port()) + " on \"" +
         std::string(test::kAnyPort) + "\": zmtp: " + std::string(reason) + "\n";
}

// Keeps sending `chunk` until the endpoint closes the connection or `most`
// bytes have gone; whether it closed.
bool sends_until_cut_off(RawPeer& peer, const std::string& chunk, std::size_t most) {
  for (std::size_t sent = 0; sent < most; sent += chunk.size()) {
    try {
      peer.send(chunk);
    } catch (const std::exception&) {
      break;  // the endpoint has closed the connection
    }
  }
  return peer.closed_by_peer(5s);
}

// A peer that sends heartbeats and never reads the answers: past 1024 unread
// PONGs it is cut off, on either kind of endpoint.
TEST(Bounds, APeerThatDoesNotReadItsHeartbeatRepliesIsCutOff) {
  const std::string ping = RawPeer::frame(std::string("\x04PING\x00\x00", 7), 0x04);
  std::string pings;
  while (pings.size() < 64 * 1024) pings += ping;
  for (bool sub : {true, false}) {
    SCOPED_TRACE(sub ? "SUB endpoint" : "PUB endpoint");
    auto endpoint = test::listening(sub);
    test::StderrCapture capture;
    // A small receive buffer, never read: the replies back up at once.
    RawPeer flooder(endpoint.port(), "127.0.0.1", 4096);
    flooder.handshake_as(sub ? "PUB" : "SUB");
    EXPECT_TRUE(sends_until_cut_off(flooder, pings, 256 * 1024 * 1024));
    ASSERT_TRUE(capture.wait_for_lines(1));
    EXPECT_EQ(capture.text(),
              dropped_line(flooder, "left more than 1024 heartbeat replies unread"));
  }
}

// A subscriber may hold topics far beyond any real use, but not without end:
// one subscription message of at most 64 KiB, and topics of at most 16 MiB.
TEST(Bounds, ASubscriberPastItsSubscriptionBoundsIsCutOff) {
  const std::string topic_of_60k(60 * 1024, 't');
  struct Case {
    const char* name;
    std::vector<std::string> topics;
    std::string reason;  // empty: kept
  };
  auto many = [&](int count) {
    std::vector<std::string> topics;
    for (int i = 0; i < count; ++i) topics.push_back(std::to_string(i) + topic_of_60k);
    return topics;
  };
  const Case cases[] = {
      // 64 KiB on the wire: a long frame header, 0x01 and the topic.
      {"a subscription message of 64 KiB", {std::string(64 * 1024 - 10, 's')}, ""},
      {"a subscription message of 64 KiB and a byte",
       {std::string(64 * 1024 - 9, 's')},
       "message larger than 65536 bytes"},
      {"200 topics of 60 KiB", many(200), ""},
      {"300 topics of 60 KiB", many(300), "subscriptions hold more than 16 MiB"},
  };
  auto pub = test::listening(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StderrCapture capture;
    RawPeer subscriber(pub.port());
    subscriber.handshake_as("SUB");
    for (const auto& topic : c.topics) subscriber.subscribe(topic);
    subscriber.subscribe("marker");
    if (c.reason.empty()) {
      ASSERT_TRUE(test::catch_up(pub, {&subscriber}, "marker"));
      EXPECT_EQ(capture.text(), "");
      continue;
    }
    EXPECT_TRUE(subscriber.closed_by_peer());
    ASSERT_TRUE(capture.wait_for_lines(1));
    EXPECT_EQ(capture.text(), dropped_line(subscriber, c.reason));
  }
}

// A READY of any announced size is refused once it passes 64 KiB, with the
// handshake's own line; one just under the bound is taken.
TEST(Bounds, AHandshakeCommandOver64KiBIsRefused) {
  auto pub = test::listening(false);
  const std::string socket_type = RawPeer::property("Socket-Type", "SUB");
  {
    test::StderrCapture capture;
    RawPeer peer(pub.port());
    peer.send(RawPeer::greeting());
    const std::string large =
        RawPeer::ready_body(socket_type + RawPeer::property("X-Padding", std::string(60'000, 'p')));
    peer.send(RawPeer::frame(large, 0x04));
    EXPECT_EQ(peer.read(64 + 76).size(), 64u + 76u);
    peer.subscribe("");
    ASSERT_TRUE(test::catch_up(pub, {&peer}));
    EXPECT_EQ(capture.text(), "");
  }
  test::StderrCapture capture;
  RawPeer peer(pub.port());
  peer.send(RawPeer::greeting());
  // A command frame announcing 1 GiB, of which 256 KiB come.
  std::string header("\x06\x00\x00\x00\x00\x40\x00\x00\x00", 9);
  peer.send(header + RawPeer::ready_body(socket_type));
  EXPECT_TRUE(sends_until_cut_off(peer, std::string(64 * 1024, 'p'), 256 * 1024));
  ASSERT_TRUE(capture.wait_for_lines(1));
  EXPECT_EQ(capture.text(),
            test::handshake_line("zmtp: could not perform security handshake: zmtp: could not recv "
                                 "metadata from peer: zmtp: could not read recv cmd: zmtp: "
                                 "message larger than 65536 bytes"));
}

// Past a thousand handshakes in progress on one endpoint, the oldest one's
// time limit runs out at once, with its usual line, so that a flood of
// silent peers holds a bounded number of connections and the memory they
// took goes back; the peers after it keep their full time.
TEST(Bounds, PastTheHandshakeBoundTheOldestHandshakesRunOutAtOnce) {
  constexpr std::size_t kOver = 10;
  const std::size_t peers_wanted = zmtp::kMaxHandshakes + kOver;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 3 * peers_wanted) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 3 * peers_wanted);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 3 * peers_wanted) GTEST_SKIP() << "too few descriptors allowed";
  auto pub = test::listening(false);
  test::StderrCapture capture;
  std::vector<RawPeer> peers;
  peers.reserve(peers_wanted);
  for (std::size_t i = 0; i < peers_wanted; ++i) peers.emplace_back(pub.port());
  // The handshake's limit is ten seconds; these go well before.
  for (std::size_t i = 0; i < kOver; ++i)
    EXPECT_EQ(peers[i].read_until_closed(5s), RawPeer::greeting()) << "peer " << i;
  // Five lines as they are, then the summary of the other five.
  ASSERT_TRUE(capture.wait_for_lines(6));
  const auto lines = test::lines_of(capture.text());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines.front(),
            test::handshake_line("zmtp: could not exchange greetings: zmtp: could not recv "
                                 "greeting: could not read ZMTP greeting: i/o timeout"));
  EXPECT_EQ(lines.back(), "zmtp: could not open a ZMTP connection with " +
                              zmtp::quote(test::kAnyPort) +
                              ": 5 more within the second, for: 5 \"i/o timeout\"; busiest "
                              "peers: 127.0.0.1 (5)\n");
  for (std::size_t i = kOver; i < peers_wanted; i += 97) {
    EXPECT_EQ(peers[i].read(64), RawPeer::greeting());
    EXPECT_TRUE(peers[i].silent_for(10ms)) << "peer " << i << " was cut off too";
  }
}

// A flood of peers refused at their handshake, or cut off at a bound, costs
// a few lines a second: the first ones of a second as they are, then one
// summary that counts the rest, names their reason and their address, and
// comes even though the flood has stopped.
TEST(Bounds, AFloodOfFailingPeersCostsAFewLinesASecond) {
  struct Case {
    const char* name;
    bool at_handshake;  // refused at the handshake, or cut off once joined
    int peers;
    std::string line_begins;  // every line about one peer
    // A summary: its beginning, the count, what follows the count, and the
    // reason and busiest address it names.
    std::string summary_begins;
    std::string after_count;
    std::string names;
  };
  const std::string address = zmtp::quote(test::kAnyPort);
  const Case cases[] = {
      {"refused at the handshake", true, 200,
       test::handshake_line("zmtp: could not exchange greetings: zmtp: could not recv greeting: "
                            "invalid ZMTP version (got=[2 0], want=[3 0]): zmtp: invalid "
                            "greeting received"),
       "zmtp: could not open a ZMTP connection with " + address + ": ",
       " more within the second, for: ",
       "\"invalid greeting received\"; busiest peers: 127.0.0.1 ("},
      {"cut off at a bound", false, 30, "zmtp: dropped peer 127.0.0.1:", "zmtp: dropped ",
       " more peers on " + address + " within the second, for: ",
       "\"message larger than 65536 bytes\"; busiest peers: 127.0.0.1 ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pub = test::listening(false);
    test::StderrCapture capture;
    std::vector<RawPeer> peers;
    for (int i = 0; i < c.peers; ++i) {
      peers.emplace_back(pub.port());
      if (c.at_handshake)
        peers.back().send(RawPeer::greeting(2, 0));
      else
        peers.back().handshake_as("SUB");
    }
    // A subscription message one byte over the bound.
    std::string oversized(64 * 1024 + 1, 's');
    oversized[0] = '\x01';
    if (!c.at_handshake)
      for (auto& peer : peers) peer.send(RawPeer::frame(oversized));

    // Every peer is accounted for: by its own line or in a summary.
    int accounted = 0, summaries = 0;
    std::vector<std::string> lines;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (accounted < c.peers && std::chrono::steady_clock::now() < until) {
      zmtp::run_for(50ms);
      lines = test::lines_of(capture.text());
      accounted = summaries = 0;
      for (const auto& line : lines) {
        if (line.starts_with(c.line_begins)) {
          ++accounted;
          continue;
        }
        ASSERT_TRUE(line.starts_with(c.summary_begins)) << line;
        std::size_t digits = 0;
        const int count = std::stoi(line.substr(c.summary_begins.size()), &digits);
        ASSERT_EQ(line.substr(c.summary_begins.size() + digits, c.after_count.size()),
                  c.after_count)
            << line;
        EXPECT_NE(line.find(c.names), std::string::npos) << line;
        accounted += count;
        ++summaries;
      }
    }
    EXPECT_EQ(accounted, c.peers);
    EXPECT_GE(summaries, 1);
    EXPECT_LT(lines.size(), static_cast<std::size_t>(c.peers) / 2);
  }
}

// Peers that connect and say nothing cost a small read buffer each until
// their handshake ends, not a joined connection's.
TEST(Bounds, SilentPeersHoldLittleMemoryBeforeTheirHandshake) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory grows with what is touched";
#endif
  constexpr int kPeers = 500;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4 * kPeers) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4 * kPeers);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 4 * kPeers) GTEST_SKIP() << "too few descriptors allowed";
  auto sub = test::listening(true);
  test::StderrCapture quiet;  // their handshakes time out in the end
  std::vector<RawPeer> peers;
  peers.reserve(kPeers);
  const long before = test::resident_kib();
  for (int i = 0; i < kPeers; ++i) peers.emplace_back(sub.port());
  // Every one of them has been accepted and greeted.
  for (auto& peer : peers) ASSERT_EQ(peer.read(64).size(), 64u);
  const long added = test::resident_kib() - before;
  // A joined master's buffer is 64 KiB: that many would pin 31 MiB.
  EXPECT_LT(added, 8 * 1024) << "KiB for " << kPeers << " silent peers";
}

}  // namespace
