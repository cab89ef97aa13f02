// Relaying through the real binary with ordinary ZeroMQ peers: messages
// arrive frame for frame and in order at whoever listens, a master that hangs
// up costs one log line and can come back, IPv6 subscribers are served, and
// heartbeating peers stay connected without seeing a heartbeat as data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "relaying_bridge.hpp"

namespace test {
namespace {

std::string all_byte_values() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}

// Trade-like messages and the awkward shapes: empty frames alone and between
// others, bodies either side of the 255/256-byte switch to long frames, a
// large one, every byte value, and data that merely looks like a
// subscription or a PING command. Then a run of numbered ones for order.
std::vector<Frames> traffic() {
  std::vector<Frames> messages = {
      {"EURUSD", "BUY", "1.08500", "0.10"},
      {""},
      {"", "", ""},
      {"GBPUSD", "", "CLOSE", ""},
      {std::string(255, 'a'), std::string(256, 'b')},
      {std::string(70000, 'c')},
      {all_byte_values(), std::string(1, '\0')},
      {std::string("\x01", 1)},
      {std::string("\x04PING\x00\x00", 7)},
  };
  for (int i = 0; i < 200; ++i) messages.push_back({"SEQ", std::to_string(i)});
  return messages;
}

struct Audience {
  std::string name;
  bool slaves;
  bool dash;
  friend void PrintTo(const Audience& a, std::ostream* os) { *os << a.name; }
};

class Relay : public ::testing::TestWithParam<Audience> {};

TEST_P(Relay, EveryMessageArrivesFrameForFrameInOrderWithoutALogLine) {
  RelayingBridge relay({.slaves = GetParam().slaves, .dash = GetParam().dash});
  ASSERT_TRUE(relay.start());

  const auto messages = traffic();
  for (const auto& msg : messages) send_message(relay.master(), msg);
  for (auto* s : relay.subscribers()) EXPECT_TRUE(receives_exactly(*s, messages));

  // The dashboard's copy is sent after the slaves' one, so any line about the
  // slaves' send is already written when the last message has arrived.
  relay.bridge().pump();
  EXPECT_EQ(relay.bridge().err(), "");
  EXPECT_TRUE(relay.bridge().running());
}

INSTANTIATE_TEST_SUITE_P(Subscribers, Relay,
                         ::testing::Values(Audience{"SlavesAndDashboard", true, true},
                                           Audience{"OnlyDashboard", false, true},
                                           Audience{"OnlySlaves", true, false}),
                         [](const auto& info) { return info.param.name; });

TEST(MasterLeaves, OneReceiveErrorLineAndTheNextMasterIsRelayed) {
  RelayingBridge relay;
  ASSERT_TRUE(relay.start());
  auto& bridge = relay.bridge();

  relay.master().close();  // between two messages
  ASSERT_TRUE(bridge.wait_err_lines(1)) << bridge.err();

  relay.reconnect_master();
  ASSERT_TRUE(relay.await_relay());
  const std::vector<Frames> after = {{"EURUSD", "SELL"}, {"", "again"}};
  for (const auto& msg : after) send_message(relay.master(), msg);
  EXPECT_TRUE(receives_exactly(relay.slaves(), after));
  EXPECT_TRUE(receives_exactly(relay.dash(), after));

  bridge.pump();
  auto lines = bridge.err_lines();
  ASSERT_EQ(lines.size(), 1u) << bridge.err();
  EXPECT_EQ(bridge.err(), lines[0] + "\n");
  std::string message;
  ASSERT_TRUE(parse_log_line(lines[0], message));
  EXPECT_EQ(message, "Receive error: EOF");
}

TEST(Ipv6, SubscriberOnTheLoopbackIsServed) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this system has no IPv6 loopback";
  RelayingBridge relay({.dash = false, .slaves_peer = {.host = "[::1]"}});
  ASSERT_TRUE(relay.start());
  send_message(relay.master(), {"EURUSD", "", "v6"});
  EXPECT_TRUE(receives_exactly(relay.slaves(), {{"EURUSD", "", "v6"}}));
  relay.bridge().pump();
  EXPECT_EQ(relay.bridge().err(), "");
}

// Counts a ZeroMQ socket's connects and disconnects, read from its monitor.
class LinkEvents {
 public:
  LinkEvents(zmq::context_t& ctx, const std::string& monitor) : pair_(ctx, zmq::socket_type::pair) {
    pair_.set(zmq::sockopt::linger, 0);
    pair_.connect(monitor);
  }

  void pump() {
    while (auto event = receive_message(pair_, 0ms)) {
      std::uint16_t id = 0;
      if ((*event)[0].size() < sizeof id) continue;
      std::memcpy(&id, (*event)[0].data(), sizeof id);
      if (id == ZMQ_EVENT_CONNECTED) ++connected;
      if (id == ZMQ_EVENT_DISCONNECTED) ++disconnected;
    }
  }

  zmq::socket_t& socket() { return pair_; }

  int connected = 0;
  int disconnected = 0;

 private:
  zmq::socket_t pair_;
};

TEST(Heartbeats, PeersStayConnectedThroughSilenceAndNeverSeeAHeartbeat) {
  RelayingBridge relay({.master_peer = {.heartbeats = true, .monitor = "inproc://master"},
                        .slaves_peer = {.heartbeats = true, .monitor = "inproc://slaves"},
                        .dash_peer = {.heartbeats = true, .monitor = "inproc://dash"}});
  // The readers of the monitors connect first, so that no event is dropped.
  LinkEvents master_links(relay.ctx, "inproc://master");
  LinkEvents slaves_links(relay.ctx, "inproc://slaves");
  LinkEvents dash_links(relay.ctx, "inproc://dash");
  std::vector<LinkEvents*> links = {&master_links, &slaves_links, &dash_links};
  ASSERT_TRUE(relay.start());
  auto& bridge = relay.bridge();

  // Ten seconds of silence: only heartbeats cross the links, and a peer whose
  // PING goes unanswered drops its link after 1.5 s, so any fault shows
  // several times over. Watch the monitors meanwhile and stop at the first drop.
  auto quiet_until = Clock::now() + 10s;
  while (Clock::now() < quiet_until) {
    for (auto* l : links) l->pump();
    if (std::any_of(links.begin(), links.end(), [](auto* l) { return l->disconnected > 0; })) {
      break;
    }
    zmq::pollitem_t items[3];
    for (int i = 0; i < 3; ++i) items[i] = {links[i]->socket().handle(), 0, ZMQ_POLLIN, 0};
    zmq::poll(items, 3, std::chrono::milliseconds{200});
  }
  const char* names[] = {"master", "slaves", "dashboard"};
  for (int i = 0; i < 3; ++i) {
    links[i]->pump();
    EXPECT_LE(links[i]->connected, 1) << names[i] << " reconnected";
    EXPECT_EQ(links[i]->disconnected, 0) << names[i] << " lost its link";
  }
  bridge.pump();
  EXPECT_EQ(bridge.err(), "");

  // Whatever the subscribers got during the silence comes before these: a
  // heartbeat relayed as data would show up first.
  const std::vector<Frames> after = {{"EURUSD", "BUY"}, {"", "1"}, {"GBPUSD", "SELL", ""}};
  for (const auto& msg : after) send_message(relay.master(), msg);
  EXPECT_TRUE(receives_exactly(relay.slaves(), after));
  EXPECT_TRUE(receives_exactly(relay.dash(), after));
}

}  // namespace
}  // namespace test
