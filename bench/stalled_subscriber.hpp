// A subscriber that stops reading: the peer of the memory workload that shows
// what a bridge does with a consumer that never keeps up. It is the test
// kit's raw peer with a small receive buffer, speaking just enough ZMTP 3.0
// to be a SUB (greeting, NULL READY with Socket-Type SUB, the
// subscribe-to-everything message 0x01); it reads until one whole warm-up
// message has arrived (so the bridge is known to be delivering to it), and
// then never reads again. A libzmq SUB would not do: its I/O thread keeps
// reading into the socket's pipe whatever the application does, so only TCP
// itself can really stall.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "raw_peer.hpp"

namespace bench {

class StalledSubscriber {
 public:
  explicit StalledSubscriber(std::uint16_t port);
  ~StalledSubscriber();
  StalledSubscriber(const StalledSubscriber&) = delete;
  StalledSubscriber& operator=(const StalledSubscriber&) = delete;

  // True once the warm-up message has been read (the socket is stalled from
  // then on); failed() tells whether it gave up instead.
  bool ready() const { return ready_.load(); }
  bool failed() const { return failed_.load(); }
  std::string error() const;
  // What TCP says of the connection now: whether the bridge still holds it.
  std::string connection_state() const;

  // After the run: reads whatever the bridge still sends and checks that the
  // stream was whole up to where it ends. A bridge may drop a subscriber that
  // falls behind, but never skip messages for it. Stops at the last of the
  // `expected` data messages, at the end of the connection, or after `quiet`
  // without a byte. Returns what happened; `fault` is set on a gap, a
  // reordering or a damaged message.
  std::string drain_and_check(std::uint64_t expected, std::chrono::seconds quiet,
                              std::string& fault);

 private:
  void run();

  std::optional<test::RawPeer> peer_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
  std::string error_;
  std::thread thread_;
};

}  // namespace bench
