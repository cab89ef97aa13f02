// Back-pressure from the subscribers of every PUB endpoint to the publishers
// of every SUB endpoint on the same loop. While every subscriber that could
// take the next message (one that holds a subscription) is more than kBehind
// behind, the publishers are not read, so TCP slows the masters down
// instead of the queues growing to their cap and cutting every subscriber.
// A subscriber with less than that queued is keeping up, whatever its
// topics, and keeps the publishers read: no subscriber ever waits for
// another, and one that has stalled on one topic delays nobody on another.
//
// Nobody waits for long either: once every subscriber that holds the
// publishers back has taken nothing for kHoldPatience, holding on would
// only keep them from being judged stalled, so the publishers are read
// again until one of them takes bytes.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>

#include "zmtp/transport/backlog.hpp"
#include "zmtp/transport/connection.hpp"

namespace zmtp {

// Well above one turn's batch (a few reads of 256 KiB), far below the
// bounds that cut a subscriber off.
inline constexpr std::size_t kBehind = 4 * 1024 * 1024;
// As long as a subscriber may take nothing before it counts as stalled.
inline constexpr std::chrono::seconds kHoldPatience{5};

class BackPressure {
 public:
  explicit BackPressure(const asio::any_io_executor& loop) : timer_(loop) {}

  // A subscriber holds a subscription from now on, or none any more (or
  // leaves): it counts, or no longer does.
  void counts(Connection& subscriber);
  void no_longer_counts(Connection& subscriber);

  // Whether the publishers wait; looked at before each turn reads them.
  bool holding();

 private:
  BacklogCount backlog_{kBehind};
  std::size_t counted_ = 0;
  bool held_ = false;
  std::chrono::steady_clock::time_point held_since_{};
  // Wakes the loop when the patience runs out, so that the readers are
  // looked at again.
  asio::steady_timer timer_;
  bool timer_armed_ = false;
};

}  // namespace zmtp
