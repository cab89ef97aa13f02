// quorvel-topic-stall: a slave that has stopped reading on one topic beside a
// slave that reads another, with no dashboard, as a trade copier sees it.
// A libzmq master (default high-water mark) sends 20 messages of 1 MiB on
// topic E, which a raw subscriber with a 4 KiB receive window takes and
// never reads, then trades on topic G at a steady rate to a libzmq
// subscriber of G. It prints, for each bridge and rate, how many trades
// arrived and how late the first and the worst one were.
//
//   quorvel-topic-stall --bridge PATH [--variant NAME=PATH ...]
//
// It connects to the fixed ports 5567-5569: run it in a network namespace of
// its own when anything else may use them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <zmq.hpp>

#include "bridge_process.hpp"
#include "ports.hpp"
#include "raw_peer.hpp"
#include "relaying_bridge.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kLarge = 20;
constexpr std::size_t kLargeBody = 1 << 20;

struct Rate {
  int per_second;
  int trades;
};
constexpr Rate kRates[] = {{10, 60}, {500, 3000}};

struct Outcome {
  int received = 0;
  double first_ms = -1;
  double worst_ms = 0;
  std::string trouble;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

Outcome run(const std::string& path, const Rate& rate) {
  Outcome out;
  if (!test::wait_for_free_ports(30s)) return {.trouble = "the ports stay taken"};
  test::BridgeProcess bridge(test::SpawnOptions{.path = path});
  if (!bridge.wait_banner()) return {.trouble = "no banner: " + bridge.report()};
  zmq::context_t ctx;
  zmq::socket_t master = test::connect_master(ctx);
  zmq::socket_t reader(ctx, zmq::socket_type::sub);
  reader.set(zmq::sockopt::subscribe, "G");
  reader.connect("tcp://127.0.0.1:" + std::to_string(test::kSlavesPort));
  test::RawPeer stalled(test::kSlavesPort, "127.0.0.1", 4 * 1024);
  stalled.join_as("SUB");
  stalled.subscribe("E");
  // Probes on both topics until both subscribers have one.
  bool stalled_served = false, reader_served = false;
  for (int i = 0; i < 200 && !(stalled_served && reader_served); ++i) {
    test::send_message(master, {"E", "probe"});
    test::send_message(master, {"G", "probe"});
    if (!stalled_served) stalled_served = stalled.read_message(50ms).has_value();
    while (test::receive_message(reader, reader_served ? 0ms : 50ms)) reader_served = true;
  }
  if (!stalled_served || !reader_served) return {.trouble = "the subscribers were not served"};
  while (test::receive_message(reader, 200ms)) {
  }

  const std::string large(kLargeBody, 'e');
  for (int i = 0; i < kLarge; ++i) test::send_message(master, {"E", large});
  std::thread trades([&] {
    const auto start = Clock::now();
    for (int i = 0; i < rate.trades; ++i) {
      std::this_thread::sleep_until(start +
                                    i * std::chrono::microseconds(1'000'000 / rate.per_second));
      test::send_message(master, {"G", std::to_string(now_ns())});
    }
  });
  const auto until = Clock::now() + std::chrono::seconds(rate.trades / rate.per_second + 10);
  while (out.received < rate.trades && Clock::now() < until) {
    const auto msg = test::receive_message(reader, 100ms);
    if (!msg || msg->size() != 2 || (*msg)[1] == "probe") continue;
    const double late = (now_ns() - std::stoll((*msg)[1])) / 1e6;
    if (out.received++ == 0) out.first_ms = late;
    out.worst_ms = std::max(out.worst_ms, late);
  }
  trades.join();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> bridges;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i], value = argv[i + 1];
    if (arg == "--bridge") {
      bridges.emplace_back("ours", value);
    } else if (arg == "--variant" && value.find('=') != std::string::npos) {
      bridges.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
    } else {
      std::fprintf(stderr, "usage: quorvel-topic-stall --bridge PATH [--variant NAME=PATH ...]\n");
      return 2;
    }
  }
  if (bridges.empty()) {
    std::fprintf(stderr, "usage: quorvel-topic-stall --bridge PATH [--variant NAME=PATH ...]\n");
    return 2;
  }
  std::printf("| bridge | G trades a second | received | first late | worst late |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const auto& [name, path] : bridges) {
    for (const auto& rate : kRates) {
      const Outcome out = run(path, rate);
      if (!out.trouble.empty()) {
        std::printf("| %s | %d | %s | | |\n", name.c_str(), rate.per_second, out.trouble.c_str());
        continue;
      }
      std::printf("| %s | %d | %d/%d | %.1f ms | %.1f ms |\n", name.c_str(), rate.per_second,
                  out.received, rate.trades, out.first_ms, out.worst_ms);
      std::fflush(stdout);
    }
  }
}
