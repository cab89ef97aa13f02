// quorvel-burst: a long burst at full speed from a ZeroMQ master to one
// slave and the dashboard, all three ordinary libzmq sockets with no
// high-water mark, so that nothing is dropped on the way but by the bridge.
// A master faster than every subscriber must be slowed down by TCP (the
// bridge stops reading it while every subscriber is far behind) rather than
// have the bridge queue up to its cap and cut every subscriber off.
//
//   quorvel-burst --bridge PATH [--messages N] [--body BYTES]
//
// Prints the master's and each subscriber's rate, what each one lost, the
// bridge's lines and its peak resident set; exits 1 on any loss or line.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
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
};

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
  zmq::context_t context(2);
  zmq::socket_t master(context, zmq::socket_type::pub);
  master.set(zmq::sockopt::sndhwm, 0);
  master.connect("tcp://127.0.0.1:5567");
  Subscriber slave(context, test::kSlavesPort);
  Subscriber dash(context, test::kDashPort);
  std::atomic<bool> slave_probed{false}, dash_probed{false};
  std::thread slave_thread([&] { slave.run(o.messages, slave_probed); });
  std::thread dash_thread([&] { dash.run(o.messages, dash_probed); });

  // Both subscribers hear the probes before the burst begins.
  const auto probe_until = Clock::now() + 30s;
  while (!(slave_probed && dash_probed) && Clock::now() < probe_until) {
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
  slave_thread.join();
  dash_thread.join();
  bridge.pump();
  const auto memory = bridge.memory();
  const auto lines = bridge.err_lines();

  std::printf("burst of %llu messages (%zu-byte topic, %zu-byte body), SNDHWM and RCVHWM 0\n",
              static_cast<unsigned long long>(o.messages), topic.size(), o.body);
  std::printf("  master sent at %.0f msg/s\n", static_cast<double>(o.messages) / sent_seconds);
  bool lost = false;
  const std::pair<const char*, const Subscriber*> subscribers[] = {{"slave", &slave},
                                                                   {"dashboard", &dash}};
  for (const auto& [name, sub] : subscribers) {
    const auto missing = o.messages - sub->received();
    lost = lost || missing > 0 || sub->out_of_order() > 0;
    std::printf("  %-9s received %llu at %.0f msg/s, lost %llu, out of order %llu\n", name,
                static_cast<unsigned long long>(sub->received()), sub->rate(),
                static_cast<unsigned long long>(missing),
                static_cast<unsigned long long>(sub->out_of_order()));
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
    else {
      std::fprintf(stderr, "usage: quorvel-burst --bridge PATH [--messages N] [--body BYTES]\n");
      return 2;
    }
  }
  if (o.bridge.empty() || o.body < 8) {
    std::fprintf(stderr, "usage: quorvel-burst --bridge PATH [--messages N] [--body BYTES]\n");
    return 2;
  }
  return run(o);
}
