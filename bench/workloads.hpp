// The eight workloads, each run against our bridge, the baseline
// bridge and the floor (no bridge), one after another. Every run against a
// bridge gets a fresh bridge process, so that no run inherits another's
// connections or memory. Each workload adds its rows, and notes on any fault,
// to the report.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "report.hpp"

namespace bench {

struct Config {
  std::string ours;      // path of quorvel-bridge
  std::string baseline;  // path of baseline-bridge
  std::string tee;       // path of quorvel-tee (workloads 7 and 8), or empty
  bool quick = false;    // scaled-down smoke run
  // Other builds of our bridge, measured beside it in workloads 7 and 8: name, path.
  std::vector<std::pair<std::string, std::string>> variants;
  bool syscalls = false;  // count the bridges' system calls in workload 7 (perf stat)
  // A CPU list for taskset (e.g. "1"): every bridge and the tee run on it
  // alone, and the peers keep the CPUs the bench was given. Empty: no pinning.
  std::string relay_cpus;
};

// Sizes of every workload, full or quick.
struct Scale {
  int rounds;  // throughput and fan-out figures are the median of this many runs
  std::uint64_t throughput_messages;
  std::vector<int> fan_out_slaves;
  std::uint64_t
      fan_out_deliveries;  // message count is scaled so that messages x slaves stays near this
  std::vector<int> latency_slaves;
  int latency_rate;  // messages per second
  int latency_seconds;
  int sparse_messages;
  int sparse_interval_ms;
  int idle_subscribers;
  std::vector<int> raw_slaves;         // workload 7: raw peers
  std::vector<std::size_t> raw_sizes;  // bytes per message
  std::uint64_t
      raw_deliveries;  // message count is scaled so that messages x subscribers stays near this
  std::vector<int> fanout_subs = {10'000};  // workload 8: subscribers, the dashboard among them
  int fanout_messages = 100;                // sent one at a time

  static Scale of(bool quick);
  std::uint64_t fan_out_messages(int slaves) const;
  std::uint64_t raw_messages(int slaves, std::size_t size) const;
};

// `name` in the directory of this program, or empty if it is not there: the
// bench finds the tee and the allocation counter beside itself.
std::string beside_this_program(const std::string& name);

void throughput(const Config& config, const Scale& scale, Report& report);
void fan_out(const Config& config, const Scale& scale, Report& report);
void latency_under_load(const Config& config, const Scale& scale, Report& report);
void sparse_latency(const Config& config, const Scale& scale, Report& report);
void memory(const Config& config, const Scale& scale, Report& report);
// Workload 1's throughput while one more subscriber on the dashboard port
// holds 100,000 topics that match nothing.
void held_topics(const Config& config, const Scale& scale, Report& report);
// The relay's own ceiling: raw ZMTP peers on both sides (no messaging
// library), so the bridge is the limit; rate, the bridge's CPU, context
// switches and memory, heap allocations and, if asked, system calls per
// message. With a tee, also against the relay that only copies bytes: the
// machine's limit for the same job.
void raw_ceiling(const Config& config, const Scale& scale, Report& report);
// Fan-out latency: raw peers again, thousands of subscribers, and one small
// message at a time; how long after the master's write the last of them has
// it, and the median one. Against ours (and its variants), the baseline and
// the tee.
void fanout_latency(const Config& config, const Scale& scale, Report& report);

}  // namespace bench
