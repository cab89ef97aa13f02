// The master and subscriber groups of one run (see peers.hpp). Everything that
// waits here is bounded: warm-up by the connect limit, the data phase by the
// stall limit, so a bridge that hangs or dies ends the run with a fault rather
// than hanging the benchmark.
#include "peers.hpp"

#include <pthread.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "stalled_subscriber.hpp"
#include "wait.hpp"

namespace bench {

namespace {

// Receiving threads (and libzmq contexts) for the subscribers: a handful. The
// machine this was written on has two cores and each group costs two threads
// (its poller and its I/O thread); with four, 500 subscribers make about 125
// sockets per poll.
constexpr int kMaxGroups = 4;
// Frames taken from one socket before the group looks at the others.
constexpr int kBatch = 256;
constexpr int kSockets = 4096;  // per context; libzmq's default of 1023 is too few
constexpr const char* kBridgeMaster = "tcp://127.0.0.1:5567";
constexpr const char* kBridgeSlaves = "tcp://127.0.0.1:5568";
constexpr const char* kBridgeDash = "tcp://127.0.0.1:5569";

// Only for options whose value is an int; the subscription further down takes a byte string and
// calls zmq_setsockopt directly.
void set_int(void* socket, int option, int value) {
  if (zmq_setsockopt(socket, option, &value, sizeof value) != 0)
    throw std::runtime_error(std::string("zmq_setsockopt: ") + zmq_strerror(zmq_errno()));
}

// Both settings have to come before the first zmq_socket call on the context, because libzmq
// starts its I/O threads and sizes its socket table then.
void* new_context() {
  void* ctx = zmq_ctx_new();
  zmq_ctx_set(ctx, ZMQ_IO_THREADS, 1);
  zmq_ctx_set(ctx, ZMQ_MAX_SOCKETS, kSockets);
  return ctx;
}

}  // namespace

// sockets[i] and checks[i] belong to the same subscriber. The constructor fills both vectors
// before the thread starts, and from then until the join only that thread touches them, so the
// checks need no lock.
struct Session::Group {
  void* ctx = nullptr;
  std::vector<void*> sockets;
  std::vector<StreamCheck> checks;
  std::thread thread;

  // The body of a group's thread. Progress leaves it only through the atomics in Shared; the
  // detailed counts stay in the checks until run() has joined the thread.
  void receive(Shared& shared) {
    std::vector<zmq_pollitem_t> items;
    // Built in the order of sockets, so one index serves items, sockets and checks.
    for (void* s : sockets) items.push_back({s, 0, ZMQ_POLLIN, 0});
    zmq_msg_t msg;
    // One message object serves every receive: zmq_msg_recv releases the previous content itself,
    // so a single close after the loop is enough.
    zmq_msg_init(&msg);
    while (!shared.stop.load(std::memory_order_relaxed)) {
      // The 20 ms timeout bounds how long a stop request goes unseen. A timeout (0) and an error
      // (-1) both go back to the stop test.
      if (zmq_poll(items.data(), static_cast<int>(items.size()), 20) <= 0) continue;
      std::uint64_t frames = 0;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!(items[i].revents & ZMQ_POLLIN)) continue;
        StreamCheck& check = checks[i];
        // At most 256 frames, or 128 two-frame messages, per turn. What is left keeps the socket
        // readable, so the next poll returns at once and nothing is stranded.
        for (int k = 0; k < kBatch; ++k) {
          if (zmq_msg_recv(&msg, sockets[i], ZMQ_DONTWAIT) < 0) break;
          ++frames;
          // on_frame reports completion by its return value but warming up only through the flag.
          // Comparing the flag before and after counts a subscriber once, however many warm-ups it
          // gets.
          const bool was_warmed = check.warmed;
          if (check.on_frame(zmq_msg_data(&msg), zmq_msg_size(&msg), zmq_msg_more(&msg) != 0))
            ++shared.done;
          if (check.warmed && !was_warmed) ++shared.warmed;
        }
      }
      // Added once per poll round, not per frame. Relaxed order will do, since run() only asks
      // whether the number has changed; topic frames and warm-ups count too.
      shared.frames.fetch_add(frames, std::memory_order_relaxed);
    }
    zmq_msg_close(&msg);
  }
};

// The order matters: the floor's port is known only after the bind, so the master comes first,
// then the subscribers, and the threads last, once every group's vectors have stopped growing.
Session::Session(bool via_bridge, const Plan& plan) : plan_(plan) {
  // Writes the magic and the filler once; send() later replaces only bytes 4 to 23.
  encode_body(body_, Kind::warm_up, 0, 0);
  master_ctx_ = new_context();
  master_ = zmq_socket(master_ctx_, ZMQ_PUB);
  // A PUB socket drops messages for a peer whose queue is at the high-water mark; 0 removes the
  // mark. It applies to connections made afterwards, so it precedes connect and bind.
  set_int(master_, ZMQ_SNDHWM, 0);
  // Without this, zmq_ctx_term in the destructor could wait for messages that a dead peer will
  // never take.
  set_int(master_, ZMQ_LINGER, 0);
  std::string slaves_at = kBridgeSlaves;
  std::string dash_at = kBridgeDash;
  if (via_bridge) {
    zmq_connect(master_, kBridgeMaster);
  } else {
    if (zmq_bind(master_, "tcp://127.0.0.1:*") != 0)
      throw std::runtime_error(std::string("floor bind: ") + zmq_strerror(zmq_errno()));
    char endpoint[256];
    std::size_t size = sizeof endpoint;
    zmq_getsockopt(master_, ZMQ_LAST_ENDPOINT, endpoint, &size);
    slaves_at = dash_at = endpoint;
  }

  subscribers_ = plan.slaves + (plan.dashboard ? 1 : 0);
  // At least one group even with no subscribers, which keeps the modulo below defined; never more
  // groups than subscribers otherwise.
  const int group_count = std::max(1, std::min(subscribers_, kMaxGroups));
  for (int g = 0; g < group_count; ++g) {
    auto group = std::make_unique<Group>();
    group->ctx = new_context();
    groups_.push_back(std::move(group));
  }
  // Dealt out in turn: 501 subscribers over four groups gives 126, 125, 125 and 125. The
  // dashboard, if there is one, is the last index.
  for (int i = 0; i < subscribers_; ++i) {
    Group& group = *groups_[static_cast<std::size_t>(i % group_count)];
    void* sub = zmq_socket(group.ctx, ZMQ_SUB);
    if (sub == nullptr)
      throw std::runtime_error(std::string("zmq_socket: ") + zmq_strerror(zmq_errno()));
    set_int(sub, ZMQ_RCVHWM, 0);
    set_int(sub, ZMQ_LINGER, 0);
    zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
    const bool is_dash = plan.dashboard && i == subscribers_ - 1;
    zmq_connect(sub, (is_dash ? dash_at : slaves_at).c_str());
    group.sockets.push_back(sub);
    StreamCheck check;
    check.expected = plan.messages;
    check.record_latency = plan.record_latency;
    // Reserved up front so that the vector does not reallocate in the middle of the timed
    // receiving.
    if (plan.record_latency) check.latencies.reserve(plan.messages);
    group.checks.push_back(std::move(check));
  }
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    groups_[g]->thread = std::thread([group = groups_[g].get(), g, this] {
      pthread_setname_np(pthread_self(),
                         ("qb-subs-" + std::to_string(g)).c_str());  // for perf and top
      group->receive(shared_);
    });
  }
}

// Threads first, as a libzmq socket must not be closed while another thread uses it; then the
// sockets, because zmq_ctx_term blocks until all of its context's sockets are closed.
Session::~Session() {
  stop_groups();
  for (auto& group : groups_) {
    for (void* s : group->sockets) zmq_close(s);
    zmq_ctx_term(group->ctx);
  }
  zmq_close(master_);
  zmq_ctx_term(master_ctx_);
}

// May be called twice, by run() and again by the destructor: a joined thread is no longer
// joinable. Once it returns, the checks can be read from the calling thread.
void Session::stop_groups() {
  shared_.stop = true;
  for (auto& group : groups_)
    if (group->thread.joinable()) group->thread.join();
}

void Session::send(Kind kind, std::uint64_t seq, std::int64_t timestamp) {
  const auto kind_value = static_cast<std::uint32_t>(kind);
  std::memcpy(body_ + 4, &kind_value, 4);
  std::memcpy(body_ + 8, &seq, 8);
  std::memcpy(body_ + 16, &timestamp, 8);
  zmq_send(master_, kTopic, kTopicSize, ZMQ_SNDMORE);
  zmq_send(master_, body_, kBodySize, 0);
}

bool Session::warm_up(std::string& error, const StalledSubscriber* extra) {
  // Two receivers to wait for: every subscriber (they are counted, not
  // named), and the stalled one if there is one.
  std::uint64_t seq = 0;
  const test::Joined joined = test::wait_until_subscribed({
      .receivers = extra != nullptr ? 2u : 1u,
      .probe = [&](int) { send(Kind::warm_up, seq++, now_ns()); },
      .reached =
          [&](std::size_t i) {
            return i == 0 ? shared_.warmed.load() == subscribers_ : extra->ready();
          },
      .stop =
          [&] {
            return extra != nullptr && extra->failed() ? "stalled subscriber: " + extra->error()
                                                       : std::string();
          },
      // Ten a second per subscriber is plenty: each needs only one.
      .pace = std::chrono::milliseconds(10),
      .deadline = plan_.connect_limit,
  });
  if (joined) return true;
  if (!joined.stopped.empty()) {
    error = joined.stopped;
    return false;
  }
  error = "only " + std::to_string(shared_.warmed.load()) + " of " + std::to_string(subscribers_) +
          " subscribers connected within " + std::to_string(plan_.connect_limit.count()) + " s";
  if (extra != nullptr && !extra->ready()) error += "; the stalled subscriber did not get in";
  return false;
}

Outcome Outcome::not_connected(int subscribers, std::uint64_t messages, const std::string& error) {
  Outcome out;
  out.subscribers = subscribers;
  out.messages = messages;
  out.fault = "NO CONNECT (" + error + ")";
  return out;
}

void Outcome::add_fault(const std::string& part) {
  fault += (fault.empty() ? "" : " ") + part;
}

void Outcome::add_stream_faults(std::uint64_t lost, std::uint64_t reordered,
                                std::uint64_t corrupt) {
  if (lost > 0) add_fault("LOSS " + std::to_string(lost));
  if (reordered > 0) add_fault("REORDER " + std::to_string(reordered));
  if (corrupt > 0) add_fault("CORRUPT " + std::to_string(corrupt));
}

Outcome Session::not_connected(const std::string& error) const {
  return Outcome::not_connected(subscribers_, plan_.messages, error);
}

Outcome Session::run() {
  Outcome out;
  out.connected = true;
  out.subscribers = subscribers_;
  out.messages = plan_.messages;
  if (plan_.messages == 0) return out;

  const std::int64_t start = now_ns();
  if (plan_.interval_ns == 0) {
    for (std::uint64_t seq = 0; seq < plan_.messages; ++seq) send(Kind::data, seq, now_ns());
  } else {
    // Each message carries its scheduled time, not the time it actually went
    // out, so a stall delays (and shows in) every message due meanwhile: no
    // coordinated omission.
    for (std::uint64_t seq = 0; seq < plan_.messages; ++seq) {
      const std::int64_t due = start + static_cast<std::int64_t>(seq) * plan_.interval_ns;
      if (now_ns() < due) {
        const timespec at{static_cast<time_t>(due / 1'000'000'000),
                          static_cast<long>(due % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
      }
      send(Kind::data, seq, due);
    }
  }
  const std::int64_t sent = now_ns();
  out.send_seconds = static_cast<double>(sent - start) / 1e9;

  // Wait for the slowest subscriber, as long as messages keep arriving.
  const Finish finish = wait_for_subscribers(
      [&] { return shared_.done.load() >= subscribers_; }, [&] { return shared_.frames.load(); },
      plan_.stall_limit, plan_.run_limit, std::chrono::milliseconds(5));
  const bool stalled = finish == Finish::stalled;
  const bool timed_out = finish == Finish::timed_out;
  stop_groups();

  std::uint64_t lost = 0, reordered = 0, corrupt = 0;
  int incomplete = 0;
  std::int64_t slowest = start;
  for (auto& group : groups_) {
    for (auto& check : group->checks) {
      check.finish();
      lost += check.lost;
      reordered += check.reordered;
      corrupt += check.corrupt;
      if (!check.done) ++incomplete;
      slowest = std::max(slowest, check.done_ns);
      if (plan_.record_latency)
        out.latencies.insert(out.latencies.end(), check.latencies.begin(), check.latencies.end());
    }
  }
  out.slowest_seconds = static_cast<double>(slowest - start) / 1e9;
  out.lost = lost;

  out.add_stream_faults(lost, reordered, corrupt);
  if (stalled) {
    out.add_fault("STALLED (" + std::to_string(incomplete) + " of " + std::to_string(subscribers_) +
                  " subscribers unfinished after " + std::to_string(plan_.stall_limit.count()) +
                  " s without a message)");
  }
  if (timed_out) {
    out.add_fault("TIMEOUT (" + std::to_string(incomplete) + " of " + std::to_string(subscribers_) +
                  " subscribers unfinished " + std::to_string(plan_.run_limit.count()) +
                  " s after the last send)");
  }
  return out;
}

Finish wait_for_subscribers(const std::function<bool()>& done,
                            const std::function<std::uint64_t()>& frames,
                            std::chrono::nanoseconds stall_limit, std::chrono::nanoseconds limit,
                            std::chrono::milliseconds tick) {
  const std::int64_t start = now_ns();
  std::uint64_t seen = frames();
  std::int64_t last_progress = start;
  while (!done()) {
    std::this_thread::sleep_for(tick);
    const std::uint64_t now_seen = frames();
    const std::int64_t now = now_ns();
    if (now - start > limit.count()) return Finish::timed_out;
    if (now_seen != seen) {
      seen = now_seen;
      last_progress = now;
    } else if (now - last_progress > stall_limit.count()) {
      return Finish::stalled;
    }
  }
  return Finish::done;
}

}  // namespace bench
