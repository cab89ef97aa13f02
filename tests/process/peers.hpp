// The bridge's peers as the process tests make them: masters and subscribers
// from the public ZeroMQ library, raw TCP sockets that send exact bytes, and
// plain sockets that hold or probe the fixed ports.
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

namespace quorvel::test {

inline constexpr std::uint16_t kMasterPort = 5567;
inline constexpr std::uint16_t kSlavesPort = 5568;
inline constexpr std::uint16_t kDashPort = 5569;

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

// A master: a PUB socket connected to 5567.
zmq::socket_t ConnectMaster(zmq::context_t& ctx, const PeerOptions& options = {});
// A slave or dashboard: a SUB socket connected to `port`, subscribed to all.
zmq::socket_t ConnectSubscriber(zmq::context_t& ctx, std::uint16_t port,
                                const PeerOptions& options = {});

void Send(zmq::socket_t& socket, const Frames& msg);
// The next message, if one comes within `wait`.
std::optional<Frames> Receive(zmq::socket_t& socket, std::chrono::milliseconds wait);

// Beats the slow-joiner effect: a publisher drops what it sends until the
// bridge's subscription reaches it, and the bridge drops what it relays until
// each subscriber's subscription reaches the bridge. So probe messages go out
// until every subscriber has received one. Gives up early if `bridge` ends.
::testing::AssertionResult AwaitRelay(BridgeProcess& bridge, zmq::socket_t& master,
                                      const std::vector<zmq::socket_t*>& subscribers,
                                      Clock::duration deadline = kDeadline);

// The next messages that are not probes must be exactly `expected`, in order.
::testing::AssertionResult ReceivesExactly(zmq::socket_t& subscriber,
                                           const std::vector<Frames>& expected);

// A TCP connection made by hand, for peers that misbehave on purpose.
class RawPeer {
 public:
  RawPeer(std::string_view ip, std::uint16_t port);  // "127.0.0.1" or "::1"
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Exactly `n` bytes, or nothing if they do not come within the deadline.
  std::optional<std::string> read_exact(std::size_t n, Clock::duration deadline = kDeadline);
  void shutdown_write();
  // Reads and discards what has arrived, so that closing sends no reset.
  void discard_pending();

 private:
  int fd_ = -1;
};

// A plain listening socket on 0.0.0.0:`port`, as another program would hold it.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool holding() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Waits until no process listens on 5567 to 5569 (another run of the
// benchmark may be using them); fails if they stay taken.
::testing::AssertionResult BridgePortsFree(Clock::duration deadline = std::chrono::seconds{120});

bool HasIpv6Loopback();

}  // namespace quorvel::test
