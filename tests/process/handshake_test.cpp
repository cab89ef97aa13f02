// Peers that fail their handshake with the real binary: each costs exactly
// one diagnostic line naming the port's own address, nothing in the bridge's
// log, and a peer that stalls its greeting holds up no one else on any port.
#include <gtest/gtest.h>

#include <string>
#include <zmq.hpp>

#include "bridge_process.hpp"
#include "peers.hpp"

namespace quorvel::test {
namespace {

constexpr std::size_t kGreetingSize = 64;

// The diagnostic line of a handshake that failed while reading the peer's
// greeting, ending with the read's failure.
std::string GreetingFailureLine(std::uint16_t port, std::string_view failure) {
  return "zmtp: could not open a ZMTP connection with \"tcp://*:" + std::to_string(port) +
         "\": zmtp: could not initialize ZMTP connection: zmtp: could not exchange greetings: "
         "zmtp: could not recv greeting: could not read ZMTP greeting: " +
         std::string(failure) + "\n";
}

TEST(FailedHandshake, PeerThatClosesAtOnceCostsOneDiagnosticLineOnEachPort) {
  ASSERT_TRUE(BridgePortsFree());
  BridgeProcess bridge;
  ASSERT_TRUE(bridge.wait_banner());

  std::string expected;
  for (std::uint16_t port : {kMasterPort, kSlavesPort, kDashPort}) {
    SCOPED_TRACE(port);
    RawPeer peer("127.0.0.1", port);
    ASSERT_TRUE(peer.connected());
    // A clean close of our side, so that the bridge reads end of stream.
    peer.shutdown_write();
    expected += GreetingFailureLine(port, "EOF");
    ASSERT_TRUE(bridge.wait_until([&] { return bridge.err().size() >= expected.size(); }))
        << bridge.err();
    peer.discard_pending();
  }
  EXPECT_EQ(bridge.err(), expected);
  EXPECT_TRUE(bridge.running());
}

TEST(SlowHandshake, StalledPeersDelayNoOneAndTimeOutWithOneLineEach) {
  ASSERT_TRUE(BridgePortsFree());
  BridgeProcess bridge;
  ASSERT_TRUE(bridge.wait_banner());
  zmq::context_t ctx;
  auto master = ConnectMaster(ctx);

  auto connected_at = Clock::now();
  RawPeer silent("127.0.0.1", kSlavesPort);
  RawPeer partial("127.0.0.1", kSlavesPort);
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(partial.connected());
  // The bridge greets first, so its greeting shows that it has taken both
  // connections and started their handshakes.
  ASSERT_TRUE(silent.read_exact(kGreetingSize));
  ASSERT_TRUE(partial.read_exact(kGreetingSize));
  ASSERT_TRUE(partial.send(std::string("\xFF\x00\x00\x00\x00", 5)));

  // Subscribers behind them on the same port and on the other one are
  // served before the stalled handshakes time out, that is, at once.
  auto slaves = ConnectSubscriber(ctx, kSlavesPort);
  auto dash = ConnectSubscriber(ctx, kDashPort);
  ASSERT_TRUE(AwaitRelay(bridge, master, {&slaves, &dash}));
  bridge.pump();
  EXPECT_EQ(bridge.err(), "") << "the subscribers waited for the stalled handshakes";

  // Then the time limit ends both stalled handshakes, one line each.
  const std::string line = GreetingFailureLine(kSlavesPort, "i/o timeout");
  ASSERT_TRUE(bridge.wait_until([&] { return bridge.err().size() >= 2 * line.size(); }))
      << bridge.err();
  EXPECT_GE(Clock::now() - connected_at, std::chrono::seconds{9})
      << "the handshake time limit is shorter than 10 s";
  EXPECT_EQ(bridge.err(), line + line);

  // The subscribers that joined meanwhile are still served.
  Send(master, {"EURUSD", "after"});
  EXPECT_TRUE(ReceivesExactly(slaves, {{"EURUSD", "after"}}));
  EXPECT_TRUE(ReceivesExactly(dash, {{"EURUSD", "after"}}));
}

}  // namespace
}  // namespace quorvel::test
