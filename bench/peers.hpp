// The peers of one measured run: a master (a libzmq PUB with SNDHWM 0) and its
// subscribers (libzmq SUBs with RCVHWM 0, subscribed to everything), either
// through a bridge on the fixed ports 5567-5569 or, for the floor, with the
// master's PUB bound on a loopback port and every subscriber connected
// straight to it. A Session owns them for one run: it connects everything,
// sends warm-up messages until every subscriber has seen one (so no
// slow-joiner loss spoils the figures), sends the data messages flat out or on
// a fixed schedule, waits (bounded) until every subscriber has the last one,
// and sums up what each subscriber's check saw.
//
// Subscribers are spread over a few groups; each group has its own libzmq
// context (one I/O thread) and one receiving thread that polls its sockets, so
// hundreds of subscribers cost a handful of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "message.hpp"

namespace bench {

class StalledSubscriber;

struct Plan {
  std::uint64_t messages = 0;
  int slaves = 1;                // slave subscribers, on port 5568
  bool dashboard = true;         // plus one dashboard subscriber, on port 5569
  std::int64_t interval_ns = 0;  // 0: as fast as the master can send; else one message per interval
  bool record_latency = false;
  std::chrono::seconds connect_limit{60};  // for every subscriber to see a warm-up
  std::chrono::seconds stall_limit{10};    // no message anywhere for this long ends the run
  std::chrono::seconds run_limit{300};     // after the last send, however slowly messages trickle
};

struct Outcome {
  bool connected = false;
  std::string fault;  // empty when every subscriber got every message once, in order
  int subscribers = 0;
  std::uint64_t messages = 0;
  std::uint64_t lost = 0;      // over all subscribers
  double send_seconds = 0;     // the master's sending, first data message to last
  double slowest_seconds = 0;  // first data message sent to the last one at the slowest subscriber
  std::vector<std::int64_t> latencies;  // every subscriber's, in nanoseconds

  bool ok() const { return connected && fault.empty(); }

  // A run that never got going: its fault is NO CONNECT and the reason.
  static Outcome not_connected(int subscribers, std::uint64_t messages, const std::string& error);
  // Adds one part to the fault, "LOSS 3" say, after any before it; and the
  // LOSS, REORDER and CORRUPT parts of these counts, for those above 0.
  void add_fault(const std::string& part);
  void add_stream_faults(std::uint64_t lost, std::uint64_t reordered, std::uint64_t corrupt);
};

class Session {
 public:
  Session(bool via_bridge, const Plan& plan);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends warm-up messages until every subscriber (and `extra`, if given) has
  // seen one, or the connect limit passes. Returns whether all are in; if not,
  // says who is missing in `error`.
  bool warm_up(std::string& error, const StalledSubscriber* extra = nullptr);
  // Sends the data messages and waits for them; call after warm_up.
  Outcome run();
  // The fault to report when warm_up failed.
  Outcome not_connected(const std::string& error) const;

 private:
  struct Group;
  struct Shared {
    std::atomic<int> warmed{0};
    std::atomic<int> done{0};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<bool> stop{false};
  };

  void send(Kind kind, std::uint64_t seq, std::int64_t timestamp);
  void stop_groups();

  Plan plan_;
  int subscribers_ = 0;
  void* master_ctx_ = nullptr;
  void* master_ = nullptr;
  std::uint8_t body_[kBodySize];
  Shared shared_;
  std::vector<std::unique_ptr<Group>> groups_;
};

// How the wait for the slowest subscriber ended.
enum class Finish { done, stalled, timed_out };

// Waits until `done()` holds, as long as `frames()` (what the subscribers
// have received so far) keeps growing: `stalled` once `stall_limit` passes
// without a frame, `timed_out` once `limit` has passed in all. Looks every
// `tick`.
Finish wait_for_subscribers(const std::function<bool()>& done,
                            const std::function<std::uint64_t()>& frames,
                            std::chrono::nanoseconds stall_limit, std::chrono::nanoseconds limit,
                            std::chrono::milliseconds tick);

}  // namespace bench
