// Raw peers: a master and subscribers that speak ZMTP 3.0 (NULL mechanism)
// over plain TCP sockets, with no messaging library on either side, so that
// the bridge, not a load generator, is what limits a run. The master greets
// as a PUB and writes pre-encoded single-frame messages from memory in writes
// of 256 KiB; each subscriber greets as a SUB, subscribes to everything,
// parses the frames straight out of its read buffer and checks that the
// sequence numbers come whole and in order.
//
// Through a bridge the master connects to 5567 and the subscribers to 5568
// (slaves) and 5569 (the dashboard). For the floor the master listens on a
// loopback port, every subscriber connects to it, and the master writes each
// chunk to every subscriber in turn: what the machine does with no relay.
//
// A message is one frame of `size` bytes: [0,8) the sequence number (all ones
// for a warm-up message), [8,16) a magic, then a filler. Warm-ups are sent
// every 10 ms until every subscriber has seen one, as in peers.hpp.
//
// For the fan-out latency the master sends one message at a time instead,
// each once every subscriber has read the one before, and every subscriber
// keeps the time it read each one: the spread of one write over thousands
// of subscribers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peers.hpp"

namespace bench {

struct RawPlan {
  std::uint64_t messages = 0;
  std::size_t size = 64;  // bytes of the one frame of each message
  int slaves = 1;         // plus the dashboard
  std::chrono::seconds connect_limit{60};
  std::chrono::seconds stall_limit{10};
  // The master sends the first half, waits until every subscriber has all of
  // it, then sends the second: two bursts of the same size, the second met
  // by a bridge whose queues and pools have already grown to the first's.
  bool pause_at_half = false;
  // Threads that read for the subscribers, each with its own epoll set: two
  // keep up with a burst to 100; thousands of subscribers reading one message
  // at once need more, or the last one's time is the readers' own.
  int readers = 2;
  std::chrono::milliseconds warm_up_pace{10};
  // Each subscriber keeps the time it read each data message (run_one_by_one).
  bool record_arrivals = false;
};

// What run_one_by_one measured, for each data message in order: the time
// from the master's write to the read of the last subscriber to have it, and
// of the median one.
struct Spread {
  std::vector<std::int64_t> last_ns;
  std::vector<std::int64_t> median_ns;
};

class RawSession {
 public:
  RawSession(bool via_bridge, const RawPlan& plan);
  ~RawSession();
  RawSession(const RawSession&) = delete;
  RawSession& operator=(const RawSession&) = delete;

  // Connects and handshakes every peer, then sends warm-ups until every
  // subscriber has seen one. False, with the reason in `error`, if not.
  bool warm_up(std::string& error);
  // Sends the data messages flat out and waits until every subscriber has
  // them all (or the run stalls). `at_start` runs just before the first data
  // byte is written, `at_end` once the last subscriber is done, while the
  // connections are still open; `at_half`, if given, once the master has
  // written half of the messages (with `pause_at_half`, once every
  // subscriber has received that half).
  Outcome run(const std::function<void()>& at_start, const std::function<void()>& at_end,
              const std::function<void()>& at_half = {});
  Outcome not_connected(const std::string& error) const;
  // Sends the data messages one at a time (after the warm-ups have died
  // down): each once every subscriber has the one before and `gap` has
  // passed, and gives their spread. A message that has not reached every
  // subscriber `stall_limit` after its write ends the run with a fault; so
  // does a data phase longer than `limit`, with the fault "n/a (...)": the
  // target is too slow for the case, not wrong.
  Outcome run_one_by_one(std::chrono::milliseconds gap, std::chrono::seconds limit, Spread& spread);
  // Whether warm_up failed for want of time (the connect limit), not for a
  // peer's failure.
  bool ran_out_of_time() const { return out_of_time_; }

 private:
  struct Subscriber;
  struct Group;

  bool write_all(int fd, const std::uint8_t* data, std::size_t size, std::string& error);
  bool send_everywhere(const std::uint8_t* data, std::size_t size, std::string& error);
  void stop_groups();

  bool via_bridge_;
  RawPlan plan_;
  int subscribers_ = 0;
  int master_ = -1;             // through a bridge: the master's connection
  std::vector<int> floor_fds_;  // for the floor: the master's connection to each subscriber
  std::thread master_drain_;    // reads (and drops) what the bridge sends the master
  std::vector<std::unique_ptr<Group>> groups_;
  std::vector<Subscriber*> all_;  // every group's, in the order they joined
  std::atomic<bool> stop_{false};
  std::atomic<bool> in_flight_{false};  // a one-by-one message is written and not yet everywhere
  bool out_of_time_ = false;
  std::atomic<int> warmed_{0};
  std::atomic<int> done_{0};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> received_{0};  // data messages, over all subscribers
};

}  // namespace bench
