// What the process tests share on top of the bridge harness: masters and
// subscribers from the public ZeroMQ library (and listening peers for the
// endpoint tests that dial), the catch-up that beats the slow-joiner effect, the exact-sequence
// check, the log line's format, and the set-up most of them start from: a bridge relaying from a
// master on 5567 to a slave on 5568 and a dashboard on 5569.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>

#include "bridge_process.hpp"
#include "ports.hpp"

namespace test {

// One message as a peer sees it: its frames, in order.
using Frames = std::vector<std::string>;

struct PeerOptions {
  std::string host = "127.0.0.1";  // "[::1]" for IPv6
  // ZeroMQ heartbeats: a PING every 500 ms, the link dropped after 1.5 s
  // without an answer.
  bool heartbeats = false;
  // If set, the socket's events are published here (zmq_socket_monitor)
  // from before it connects.
  std::string monitor = {};
};

// A peer that the layer dials: a socket listening on a loopback port, `port`
// or (with 0) one the system picks, which is read back.
struct ListeningPeer {
  ListeningPeer(zmq::context_t& ctx, zmq::socket_type type, std::uint16_t port = 0);
  zmq::socket_t socket;
  std::uint16_t port = 0;
};

// A master: a PUB socket connected to 5567.
zmq::socket_t connect_master(zmq::context_t& ctx, const PeerOptions& options = {});
// A slave or dashboard: a SUB socket connected to `port`, subscribed to all.
zmq::socket_t connect_subscriber(zmq::context_t& ctx, std::uint16_t port,
                                 const PeerOptions& options = {});

void send_message(zmq::socket_t& socket, const Frames& msg);
// The next message, if one comes within `wait`.
std::optional<Frames> receive_message(zmq::socket_t& socket, std::chrono::milliseconds wait);

// Beats the slow-joiner effect: a publisher drops what it sends until the
// bridge's subscription reaches it, and the bridge drops what it relays until
// each subscriber's subscription reaches the bridge. So probe messages go out
// until every subscriber has received one. Gives up early if `bridge` ends.
::testing::AssertionResult await_relay(BridgeProcess& bridge, zmq::socket_t& master,
                                       const std::vector<zmq::socket_t*>& subscribers,
                                       std::chrono::milliseconds deadline = kDeadline);
// The same for a bridge that is not a child of the test (a service).
::testing::AssertionResult await_relay(zmq::socket_t& master,
                                       const std::vector<zmq::socket_t*>& subscribers,
                                       std::chrono::milliseconds deadline = kDeadline);

// wait_for_free_ports() for a test: a failure names the holders.
::testing::AssertionResult ports_freed(std::chrono::milliseconds deadline = 120s);

// The next messages that are not probes must be exactly `expected`, in order.
::testing::AssertionResult receives_exactly(zmq::socket_t& subscriber,
                                            const std::vector<Frames>& expected);

// The bridge's log line: "YYYY/MM/DD HH:MM:SS message", stamped with the
// current local time of kZone. On success `message` holds the rest of the line.
::testing::AssertionResult parse_log_line(std::string_view line, std::string& message);

struct RelayOptions {
  SpawnOptions spawn = {};
  bool banner = true;  // wait for it (not when standard output is no pipe)
  bool slaves = true;  // a subscriber on 5568
  bool dash = true;    // a subscriber on 5569
  PeerOptions master_peer = {};
  PeerOptions slaves_peer = {};
  PeerOptions dash_peer = {};
};

// The bridge with its peers, relaying. start() is launch() then join(); a
// test that must do something in between calls them itself.
class RelayingBridge {
 public:
  explicit RelayingBridge(RelayOptions options = {}) : options_(std::move(options)) {}

  ::testing::AssertionResult start();
  // Waits until the fixed ports are free, starts a bridge (in place of the
  // one before, if any) and waits for its banner.
  ::testing::AssertionResult launch();
  // Connects the peers not connected yet and waits until they are relayed.
  ::testing::AssertionResult join();
  // Probes through the current peers until every subscriber has one.
  ::testing::AssertionResult await_relay();
  // Closes the master and connects a new one (not yet relayed).
  void reconnect_master();

  BridgeProcess& bridge() { return *bridge_; }
  zmq::socket_t& master() { return master_; }
  zmq::socket_t& slaves() { return slaves_; }
  zmq::socket_t& dash() { return dash_; }
  std::vector<zmq::socket_t*> subscribers();

  zmq::context_t ctx;  // before the sockets, which must close first

 private:
  RelayOptions options_;
  std::optional<BridgeProcess> bridge_;
  zmq::socket_t master_;
  zmq::socket_t slaves_;
  zmq::socket_t dash_;
};

}  // namespace test
