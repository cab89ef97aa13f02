// A subscriber that holds many topics matching nothing: the peer of the
// workload that shows whether one subscriber's topics slow the delivery to
// the others on its port. It is a raw TCP socket speaking just enough ZMTP 3.0
// to be a SUB (greeting, NULL READY with Socket-Type SUB), so that exactly the
// subscription messages it is given reach the bridge. It sends its topics,
// then one marker topic that matches the master's messages; the first message
// it receives proves that the bridge has taken in every topic before it (a
// connection's input is applied in order). It then cancels the marker and
// reads on, counting what still arrives, until it is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "raw_peer.hpp"

namespace bench {

class TopicHolder {
 public:
  // Connects to 127.0.0.1:`port` and subscribes to every topic in `topics`,
  // then to `marker`.
  TopicHolder(std::uint16_t port, std::vector<std::string> topics, std::string marker);
  ~TopicHolder();
  TopicHolder(const TopicHolder&) = delete;
  TopicHolder& operator=(const TopicHolder&) = delete;

  // Every subscription is written and the bridge's side has acknowledged all
  // the bytes (they are in its hands, if perhaps not yet read).
  bool sent() const { return sent_.load(); }
  // A message has arrived for the marker, so every topic is in place; the
  // marker's cancel has been sent.
  bool in_place() const { return in_place_.load(); }
  bool failed() const { return failed_.load(); }
  std::string error() const;
  // Whole messages received since the marker was cancelled.
  std::uint64_t received_after_cancel() const { return after_cancel_.load(); }

 private:
  void run(std::vector<std::string> topics, std::string marker);
  void fail(std::string why);

  std::optional<test::RawPeer> peer_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> sent_{false};
  std::atomic<bool> in_place_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> after_cancel_{0};
  mutable std::mutex mutex_;
  std::string error_;
  std::thread thread_;
};

}  // namespace bench
