// Peers that fail their handshake with the real binary: each costs exactly
// one diagnostic line naming the port's own address, nothing in the bridge's
// log, and a peer that stalls its greeting holds up no one else on any port.
#include <gtest/gtest.h>

#include <string>
#include <zmq.hpp>

#include "raw_peer.hpp"
#include "relaying_bridge.hpp"

namespace test {
namespace {

constexpr std::size_t kGreetingSize = 64;

// The diagnostic line of a handshake that failed while reading the peer's
// greeting, ending with the read's failure.
std::string greeting_failure_line(std::uint16_t port, std::string_view failure) {
  return "zmtp: could not open a ZMTP connection with \"tcp://*:" + std::to_string(port) +
         "\": zmtp: could not initialize ZMTP connection: zmtp: could not exchange greetings: "
         "zmtp: could not recv greeting: could not read ZMTP greeting: " +
         std::string(failure) + "\n";
}

TEST(FailedHandshake, PeerThatClosesAtOnceCostsOneDiagnosticLineOnEachPort) {
  RelayingBridge relay;
  ASSERT_TRUE(relay.launch());
  auto& bridge = relay.bridge();

  std::string expected;
  for (std::uint16_t port : {kMasterPort, kSlavesPort, kDashPort}) {
    SCOPED_TRACE(port);
    RawPeer peer(port);
    // A clean close of our side, so that the bridge reads end of stream.
    peer.shutdown_write();
    expected += greeting_failure_line(port, "EOF");
    ASSERT_TRUE(bridge.wait_until([&] { return bridge.err().size() >= expected.size(); }))
        << bridge.err();
    // Reading to the end also means that closing sends no reset.
    EXPECT_TRUE(peer.closed_by_peer());
  }
  EXPECT_EQ(bridge.err(), expected);
  EXPECT_TRUE(bridge.running());
}

TEST(SlowHandshake, StalledPeersDelayNoOneAndTimeOutWithOneLineEach) {
  RelayingBridge relay;
  ASSERT_TRUE(relay.launch());
  auto& bridge = relay.bridge();

  auto connected_at = Clock::now();
  RawPeer silent(kSlavesPort);
  RawPeer partial(kSlavesPort);
  // The bridge greets first, so its greeting shows that it has taken both
  // connections and started their handshakes.
  ASSERT_EQ(silent.read(kGreetingSize).size(), kGreetingSize);
  ASSERT_EQ(partial.read(kGreetingSize).size(), kGreetingSize);
  partial.send(std::string("\xFF\x00\x00\x00\x00", 5));

  // Subscribers behind them on the same port and on the other one are
  // served before the stalled handshakes time out, that is, at once.
  ASSERT_TRUE(relay.join());
  bridge.pump();
  EXPECT_EQ(bridge.err(), "") << "the subscribers waited for the stalled handshakes";

  // Then the time limit ends both stalled handshakes, one line each.
  const std::string line = greeting_failure_line(kSlavesPort, "i/o timeout");
  ASSERT_TRUE(bridge.wait_until([&] { return bridge.err().size() >= 2 * line.size(); }))
      << bridge.err();
  EXPECT_GE(Clock::now() - connected_at, 9s) << "the handshake time limit is shorter than 10 s";
  EXPECT_EQ(bridge.err(), line + line);

  // The subscribers that joined meanwhile are still served.
  send_message(relay.master(), {"EURUSD", "after"});
  EXPECT_TRUE(receives_exactly(relay.slaves(), {{"EURUSD", "after"}}));
  EXPECT_TRUE(receives_exactly(relay.dash(), {{"EURUSD", "after"}}));
}

}  // namespace
}  // namespace test
