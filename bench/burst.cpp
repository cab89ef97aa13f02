// quorvel-burst: a long burst at full speed from a ZeroMQ master to one
// slave and the dashboard, all three ordinary libzmq sockets with no
// high-water mark, so that nothing is dropped on the way but by the bridge.
// A master faster than every subscriber must be slowed down by TCP (the
// bridge stops reading it while every subscriber is far behind) rather than
// have the bridge queue up to its cap and cut every subscriber off.
//
//   quorvel-burst --bridge PATH [--messages N] [--body BYTES] [--subscribers N]
//
// --subscribers counts the dashboard among them (default 2: one slave).
// Prints the master's and each subscriber's rate (with more than two, the
// slowest's and the fastest's), what they lost, the bridge's lines and its
// peak resident set; exits 1 on any loss or line.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "bridge_process.hpp"
#include "ports.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string bridge;
  std::uint64_t messages = 8'000'000;
  std::size_t body = 120;
  std::size_t subscribers = 2;  // the dashboard and the slaves
};

constexpr const char* kUsage =
    "usage: quorvel-burst --bridge PATH [--messages N] [--body BYTES] [--subscribers N]\n";

// A subscriber that counts the burst's messages (topic "BURST___", the body
// starting with its number) and checks their order.
class Subscriber {
 public:
  Subscriber(zmq::context_t& context, std::uint16_t port)
      : socket_(context, zmq::socket_type::sub) {
    socket_.set(zmq::sockopt::rcvhwm, 0);
    socket_.set(zmq::sockopt::subscribe, "");
    socket_.connect("tcp://127.0.0.1:" + std::to_string(port));
  }
  // Waits for a probe, then counts until `expected` came or nothing came
  // for `quiet`.
  void run(std::uint64_t expected, std::atomic<bool>& probe_seen) {
    zmq::message_t part;
    for (;;) {
      if (!socket_.recv(part)) continue;
      const bool probe = part.to_string_view() == "probe";
      while (part.more()) (void)socket_.recv(part);
      if (probe) {
        probe_seen = true;
        continue;
      }
      break;  // the first message of the burst
    }
    socket_.set(zmq::sockopt::rcvtimeo, 10'000);
    // The first message of the burst ended the wait above.
    std::uint64_t next = 1;
    received_ = 1;
    started_ = Clock::now();
    while (received_ < expected) {
      zmq::message_t topic;
      if (!socket_.recv(topic)) break;  // nothing for 10 s: cut off or lost
      if (!topic.more()) continue;
      zmq::message_t body;
      if (!socket_.recv(body)) break;
      std::uint64_t number = 0;
      std::memcpy(&number, body.data(), sizeof number);
      if (number != next) ++out_of_order_;
      next = number + 1;
      ++received_;
    }
    finished_ = Clock::now();
  }
  std::uint64_t received() const { return received_; }
  std::uint64_t out_of_order() const { return out_of_order_; }
  double rate() const {
    const double seconds = std::chrono::duration<double>(finished_ - started_).count();
    return seconds > 0 ? static_cast<double>(received_) / seconds : 0;
  }

 private:
  zmq::socket_t socket_;
  std::uint64_t received_ = 0;
  std::uint64_t out_of_order_ = 0;
  Clock::time_point started_{}, finished_{};
};

int run(const Options& o) {
  if (!test::wait_for_free_ports(test::kDeadline)) {
    std::fprintf(stderr, "quorvel-burst: the ports 5567-5569 are in use\n");
    return 2;
  }
  test::BridgeProcess bridge(test::SpawnOptions{.path = o.bridge});
  if (!bridge.wait_banner()) {
    std::fprintf(stderr, "quorvel-burst: the bridge did not start: %s\n",
                 bridge.recent_output().c_str());
    return 2;
  }
  // Two I/O threads for a slave and the dashboard, as the figures in
  // docs/benchmarks.md were taken; four for a large audience.
  zmq::context_t context(o.subscribers > 2 ? 4 : 2);
  zmq::socket_t master(context, zmq::socket_type::pub);
  master.set(zmq::sockopt::sndhwm, 0);
  master.connect("tcp://127.0.0.1:5567");
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  for (std::size_t i = 0; i < o.subscribers; ++i)
    subscribers.push_back(
        std::make_unique<Subscriber>(context, i == 0 ? test::kDashPort : test::kSlavesPort));
  std::vector<std::atomic<bool>> probed(o.subscribers);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < o.subscribers; ++i)
    threads.emplace_back([&, i] { subscribers[i]->run(o.messages, probed[i]); });
  auto all_probed = [&] {
    for (const auto& p : probed)
      if (!p) return false;
    return true;
  };

  // Every subscriber hears the probes before the burst begins.
  const auto probe_until = Clock::now() + 30s + 30ms * o.subscribers;
  while (!all_probed() && Clock::now() < probe_until) {
    master.send(zmq::str_buffer("probe"), zmq::send_flags::none);
    std::this_thread::sleep_for(20ms);
  }
  const std::string topic = "BURST___";
  std::string body(o.body, 'b');
  const auto started = Clock::now();
  for (std::uint64_t i = 0; i < o.messages; ++i) {
    std::memcpy(body.data(), &i, sizeof i);
    master.send(zmq::buffer(topic), zmq::send_flags::sndmore);
    master.send(zmq::buffer(body), zmq::send_flags::none);
  }
  const double sent_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  for (auto& thread : threads) thread.join();
  bridge.pump();
  const auto memory = bridge.memory();
  const auto lines = bridge.err_lines();

  std::printf("burst of %llu messages (%zu-byte topic, %zu-byte body), SNDHWM and RCVHWM 0\n",
              static_cast<unsigned long long>(o.messages), topic.size(), o.body);
  std::printf("  master sent at %.0f msg/s\n", static_cast<double>(o.messages) / sent_seconds);
  bool lost = false;
  auto report = [&](const std::string& name, const Subscriber& sub) {
    std::printf("  %-9s received %llu at %.0f msg/s, lost %llu, out of order %llu\n", name.c_str(),
                static_cast<unsigned long long>(sub.received()), sub.rate(),
                static_cast<unsigned long long>(o.messages - sub.received()),
                static_cast<unsigned long long>(sub.out_of_order()));
  };
  std::size_t slowest = 0, fastest = 0, short_of_some = 0;
  for (std::size_t i = 0; i < o.subscribers; ++i) {
    const Subscriber& sub = *subscribers[i];
    const bool whole = sub.received() == o.messages && sub.out_of_order() == 0;
    lost = lost || !whole;
    short_of_some += !whole;
    if (sub.rate() < subscribers[slowest]->rate()) slowest = i;
    if (sub.rate() > subscribers[fastest]->rate()) fastest = i;
  }
  auto name_of = [](std::size_t i) {
    return i == 0 ? std::string("dashboard") : "slave " + std::to_string(i);
  };
  if (o.subscribers <= 2) {
    report("slave", *subscribers[1]);
    report("dashboard", *subscribers[0]);
  } else {
    std::printf(
        "  %zu subscribers, %zu of them short of messages or out of order; the slowest "
        "and the fastest:\n",
        o.subscribers, short_of_some);
    report(name_of(slowest), *subscribers[slowest]);
    report(name_of(fastest), *subscribers[fastest]);
  }
  std::printf("  bridge peak resident set %.1f MiB, %zu lines\n", memory.hwm_kib / 1024.0,
              lines.size());
  for (const auto& line : lines) std::printf("    %s\n", line.c_str());
  return lost || !lines.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bridge" && i + 1 < argc)
      o.bridge = argv[++i];
    else if (arg == "--messages" && i + 1 < argc)
      o.messages = std::stoull(argv[++i]);
    else if (arg == "--body" && i + 1 < argc)
      o.body = std::stoul(argv[++i]);
    else if (arg == "--subscribers" && i + 1 < argc)
      o.subscribers = std::stoul(argv[++i]);
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (o.bridge.empty() || o.body < 8 || o.subscribers < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return run(o);
}
