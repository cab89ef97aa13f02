// The workloads (see workloads.hpp). Each one is a Plan for the peers, run
// against the three targets in turn, and the figures drawn from the outcome.
// A run whose subscribers did not all get every message once and in order, or
// whose bridge would not start or died, yields a fault instead of figures: the
// cell shows its short form (LOSS, REORDER, CORRUPT, STALLED, TIMEOUT, NO CONNECT,
// HOLDER DROPPED, CRASH, START FAILED) and the notes say the rest.
#include "workloads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "bridge_process.hpp"
#include "peers.hpp"
#include "ports.hpp"
#include "raw_peers.hpp"
#include "stalled_subscriber.hpp"
#include "topic_holder.hpp"

namespace bench {

namespace {

using test::BridgeProcess;
using test::Memory;

// The tee runs only in the raw-peer workload, so it is not among kTargets.
enum class Target { ours, baseline, floor, tee };
constexpr Target kTargets[] = {Target::ours, Target::baseline, Target::floor};
constexpr auto kBannerLimit = std::chrono::seconds(10);
// Long enough for the allocator and the bridge's threads to settle after
// start-up or after the last subscriber joined, before memory is read.
constexpr auto kSettle = std::chrono::seconds(1);
// How long the stalled subscriber waits for more once it reads again.
constexpr auto kDrainQuiet = std::chrono::seconds(5);
// Another process may hold the fixed ports (a test run of the real bridge,
// say); the benchmark waits this long for them.
constexpr auto kPortWait = std::chrono::seconds(300);
constexpr int kStartAttempts = 10;
constexpr auto kRetryPause = std::chrono::seconds(1);

const char* name_of(Target target) {
  switch (target) {
    case Target::ours:
      return "ours";
    case Target::baseline:
      return "baseline";
    case Target::floor:
      return "floor";
    case Target::tee:
      return "tee";
  }
  return "?";
}

void progress(Target target, const std::string& label, const std::string& text) {
  std::fprintf(stderr, "[%-8s] %s: %s\n", name_of(target), label.c_str(), text.c_str());
}

// The cell form of a fault: its first words, without the explanation in
// parentheses.
std::string short_fault(const std::string& fault) {
  const auto cut = fault.find(" (");
  return cut == std::string::npos ? fault : fault.substr(0, cut);
}

std::string count(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string audience(int slaves) {
  return std::to_string(slaves) + (slaves == 1 ? " slave" : " slaves") + " + dash";
}

// Starts the bridge at `path` once the fixed ports are free and waits for
// its banner. The ports can be taken between the check and the bridge's bind
// (other processes start and stop bridges on them); then the bridge exits
// before its banner and is started again. A bridge that exits before its
// banner for another reason is reported after the last attempt.
std::unique_ptr<BridgeProcess> start_bridge(const test::SpawnOptions& options, std::string& error) {
  for (int attempt = 1;; ++attempt) {
    if (const auto busy = test::ports_in_use(); !busy.empty()) {
      std::fprintf(stderr,
                   "quorvel-bench: port %d is taken by another process; waiting up to %d s\n",
                   busy.front(), static_cast<int>(kPortWait.count()));
      if (!test::wait_for_free_ports(kPortWait)) {
        error = "port " + std::to_string(test::ports_in_use().front()) +
                " still taken by another process after " + std::to_string(kPortWait.count()) + " s";
        return nullptr;
      }
    }
    auto bridge = std::make_unique<BridgeProcess>(options);
    if (bridge->wait_banner(kBannerLimit)) return bridge;
    const bool exited = bridge->started() && !bridge->running();
    error = "no banner: " + bridge->report();
    if (!exited || attempt == kStartAttempts) return nullptr;
    std::fprintf(stderr, "quorvel-bench: the bridge exited before its banner (%s); trying again\n",
                 error.c_str());
    std::this_thread::sleep_for(kRetryPause);
  }
}

// Runs `body` against `target`: for a bridge, in a fresh process started
// before and ended after. Returns the fault, empty if none. A bridge that
// died by itself is a CRASH whatever the body saw.
template <typename Body>
std::string against(const Config& config, Target target, Body&& body,
                    const std::vector<std::string>& preload = {},
                    const std::vector<std::string>& env = {}) {
  std::string fault;
  if (target == Target::floor) {
    try {
      fault = body(nullptr);
    } catch (const std::exception& e) {
      fault = std::string("ERROR (") + e.what() + ")";
    }
    return fault;
  }
  std::string error;
  // The baseline and the tee are always native programs; only ours may run
  // through a prefix (see bridge_process.hpp).
  test::SpawnOptions spawn =
      target == Target::ours
          ? test::SpawnOptions{.path = config.ours, .preload = preload, .env = env}
          : test::SpawnOptions{.path = target == Target::tee ? config.tee : config.baseline,
                               .preload = preload,
                               .env = env,
                               .prefix = {}};
  // taskset sets the CPUs before the program starts, so every thread it
  // makes (libzmq's I/O threads in the baseline) has them too.
  if (!config.relay_cpus.empty())
    spawn.prefix.insert(spawn.prefix.begin(), {"taskset", "-c", config.relay_cpus});
  auto bridge = start_bridge(spawn, error);
  if (!bridge) return "START FAILED (" + error + ")";
  try {
    fault = body(bridge.get());
  } catch (const std::exception& e) {
    fault = std::string("ERROR (") + e.what() + ")";
  }
  const std::string died = bridge->stop();
  if (!died.empty()) {
    std::string crash = "CRASH (the bridge " + died;
    const std::string output = bridge->recent_output();
    if (!output.empty()) crash += "; its last output: " + output;
    if (!fault.empty()) crash += "; the run saw: " + fault;
    fault = crash + ")";
  }
  return fault;
}

// One ordinary run of the peers: connect, warm up, send, wait.
// For a bridge, `memory` gets its memory at the end of the run.
Outcome run_plan(const Config& config, Target target, const Plan& plan, std::string& fault,
                 Memory* memory = nullptr) {
  Outcome outcome;
  fault = against(config, target, [&](BridgeProcess* bridge) {
    Session session(target != Target::floor, plan);
    std::string error;
    if (!session.warm_up(error)) {
      outcome = session.not_connected(error);
      return outcome.fault;
    }
    outcome = session.run();
    if (bridge != nullptr && memory != nullptr) *memory = bridge->memory();
    return outcome.fault;
  });
  return outcome;
}

// Puts a fault into the report's notes and gives the cell for it.
Cell fault_cell(Report& report, Target target, const std::string& label, const std::string& fault) {
  report.note(std::string(name_of(target)) + ", " + label + ": " + fault);
  progress(target, label, fault);
  return Cell::fault(short_fault(fault));
}

Cell& column(Row& row, Target target) {
  switch (target) {
    case Target::ours:
      return row.ours;
    case Target::baseline:
      return row.baseline;
    case Target::tee:
      return row.tee;
    case Target::floor:
      break;
  }
  return row.floor;
}

std::string fixed3(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", v);
  return buffer;
}

double micros(std::int64_t ns) {
  return static_cast<double>(ns) / 1e3;
}
double mebibytes(std::int64_t kib) {
  return static_cast<double>(kib) / 1024.0;
}

// Latency rows (p50, p99, p99.9, max as asked) for one paced plan.
void latency_rows(const Config& config, const Plan& plan, const std::string& label,
                  const std::vector<std::pair<std::string, double>>& quantiles, Report& report) {
  std::vector<Row> rows;
  for (const auto& [name, q] : quantiles)
    rows.push_back(Row{label + ": " + name, Unit::micros, {}, {}, {}});
  for (Target target : kTargets) {
    std::string fault;
    Outcome outcome = run_plan(config, target, plan, fault);
    if (!fault.empty()) {
      const Cell cell = fault_cell(report, target, label, fault);
      for (auto& row : rows) column(row, target) = cell;
      continue;
    }
    std::sort(outcome.latencies.begin(), outcome.latencies.end());
    std::string text;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const double value = micros(quantile(outcome.latencies, quantiles[i].second));
      column(rows[i], target) = Cell::of(value);
      char part[64];
      std::snprintf(part, sizeof part, "%s%s %.1f us", i ? ", " : "", quantiles[i].first.c_str(),
                    value);
      text += part;
    }
    progress(target, label, text + " (" + count(outcome.latencies.size()) + " samples)");
  }
  for (auto& row : rows) report.add(std::move(row));
}

// The runs of one plan against every target, repeated `rounds` times in turn
// (ours, baseline, floor, ours, ...) so that a slow spell of the machine
// does not fall on one target only. A target that faults once is not run
// again: the fault is its result.
struct Runs {
  std::vector<Outcome> outcomes;
  std::vector<Memory> memories;  // the bridge's, at the end of each run
  bool faulted = false;
  Cell fault;  // the cell to show when faulted

  // The median of a figure over the rounds, or the fault.
  template <typename Figure>
  Cell median(Figure figure) const {
    if (faulted) return fault;
    if (outcomes.empty()) return Cell::fault("n/a");
    std::vector<double> values;
    for (const auto& outcome : outcomes) values.push_back(figure(outcome));
    std::sort(values.begin(), values.end());
    return Cell::of(values[values.size() / 2]);
  }
};

double messages_per_second(const Outcome& o) {
  return static_cast<double>(o.messages) / o.slowest_seconds;
}
double deliveries_per_second(const Outcome& o) {
  return static_cast<double>(o.messages) * o.subscribers / o.slowest_seconds;
}

std::array<Runs, 3> run_rounds(const Config& config, const Plan& plan, int rounds,
                               const std::string& label, Report& report) {
  std::array<Runs, 3> runs;
  for (int round = 1; round <= rounds; ++round) {
    for (Target target : kTargets) {
      Runs& r = runs[static_cast<std::size_t>(target)];
      if (r.faulted) continue;
      std::string fault;
      Memory memory;
      Outcome outcome = run_plan(config, target, plan, fault, &memory);
      r.memories.push_back(memory);
      const std::string tag = label + (rounds > 1 ? " [round " + std::to_string(round) + "]" : "");
      if (!fault.empty()) {
        r.faulted = true;
        r.fault = fault_cell(report, target, tag, fault);
        r.outcomes.push_back(std::move(outcome));  // keeps its loss count
        continue;
      }
      progress(target, tag,
               count(static_cast<std::uint64_t>(messages_per_second(outcome))) +
                   " msg/s received, " +
                   count(static_cast<std::uint64_t>(deliveries_per_second(outcome))) +
                   " deliveries/s; master sent in " + fixed3(outcome.send_seconds) +
                   " s, slowest subscriber done after " + fixed3(outcome.slowest_seconds) + " s");
      r.outcomes.push_back(std::move(outcome));
    }
  }
  if (rounds > 1)
    report.note(label + ": each figure is the median of " + std::to_string(rounds) + " rounds.");
  return runs;
}

}  // namespace

std::string beside_this_program(const std::string& name) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string path(self, static_cast<std::size_t>(n));
  path = path.substr(0, path.rfind('/') + 1) + name;
  return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

Scale Scale::of(bool quick) {
  if (quick)
    return Scale{1,  100'000, {10, 100}, 1'000'000, {1, 100},  10'000,  3, 150,
                 20, 1'000,   {1, 100},  {64},      1'200'000, {1'000}, 50};
  return Scale{3,   1'000'000, {10, 100, 500}, 5'000'000,    {1, 100},   10'000,   10,
               500, 20,        1'000,          {1, 10, 100}, {64, 1024}, 6'000'000};
}

std::uint64_t Scale::raw_messages(int slaves, std::size_t size) const {
  // 1 KiB messages take longer on every path; half as many keep runs short.
  const std::uint64_t budget = size > 256 ? raw_deliveries / 2 : raw_deliveries;
  return budget / static_cast<std::uint64_t>(slaves + 1);
}

std::uint64_t Scale::fan_out_messages(int slaves) const {
  return std::min<std::uint64_t>(throughput_messages,
                                 fan_out_deliveries / static_cast<std::uint64_t>(slaves));
}

void throughput(const Config& config, const Scale& scale, Report& report) {
  Plan plan;
  plan.messages = scale.throughput_messages;
  plan.slaves = 1;
  const std::string label = "1 throughput, " + audience(1) + ", " + count(plan.messages) + " msgs";
  const auto runs = run_rounds(config, plan, scale.rounds, label, report);
  Row rate{label + ": received", Unit::rate, {}, {}, {}};
  Row lost{label + ": lost", Unit::count, {}, {}, {}};
  Row hwm{label + ": bridge VmHWM", Unit::mebibytes, {}, {}, {}};
  for (Target target : kTargets) {
    const Runs& r = runs[static_cast<std::size_t>(target)];
    if (target != Target::floor) {
      // The peak over the rounds: what the bridge needed at worst.
      std::int64_t peak = -1;
      for (const auto& m : r.memories) peak = std::max(peak, m.hwm_kib);
      column(hwm, target) = r.faulted  ? r.fault
                            : peak < 0 ? Cell::fault("n/a")
                                       : Cell::of(mebibytes(peak));
    }
    column(rate, target) = r.median(messages_per_second);
    std::uint64_t lost_total = 0;
    bool counted = !r.outcomes.empty();
    for (const auto& outcome : r.outcomes) {
      lost_total += outcome.lost;
      counted = counted && outcome.connected;
    }
    column(lost, target) = counted ? Cell::of(static_cast<double>(lost_total)) : Cell::fault("-");
  }
  report.add(std::move(rate));
  report.add(std::move(lost));
  report.add(std::move(hwm));
}

void fan_out(const Config& config, const Scale& scale, Report& report) {
  for (int slaves : scale.fan_out_slaves) {
    Plan plan;
    plan.slaves = slaves;
    plan.messages = scale.fan_out_messages(slaves);
    const std::string label =
        "2 fan-out, " + audience(slaves) + ", " + count(plan.messages) + " msgs";
    const auto runs = run_rounds(config, plan, scale.rounds, label, report);
    Row rate{label + ": deliveries", Unit::rate, {}, {}, {}};
    Row slowest{label + ": slowest sub done", Unit::seconds, {}, {}, {}};
    for (Target target : kTargets) {
      const Runs& r = runs[static_cast<std::size_t>(target)];
      column(rate, target) = r.median(deliveries_per_second);
      column(slowest, target) = r.median([](const Outcome& o) { return o.slowest_seconds; });
    }
    report.add(std::move(rate));
    report.add(std::move(slowest));
  }
  if (scale.fan_out_messages(scale.fan_out_slaves.front()) < scale.throughput_messages ||
      scale.fan_out_messages(scale.fan_out_slaves.back()) < scale.throughput_messages)
    report.note("Fan-out sends fewer messages than workload 1 (about " +
                count(scale.fan_out_deliveries) +
                " deliveries per run) so that each run takes seconds, not minutes; the count is in "
                "each row's name.");
}

void latency_under_load(const Config& config, const Scale& scale, Report& report) {
  for (int slaves : scale.latency_slaves) {
    Plan plan;
    plan.slaves = slaves;
    plan.messages = static_cast<std::uint64_t>(scale.latency_rate) *
                    static_cast<std::uint64_t>(scale.latency_seconds);
    plan.interval_ns = 1'000'000'000 / scale.latency_rate;
    plan.record_latency = true;
    const std::string label = "3 latency " + count(static_cast<std::uint64_t>(scale.latency_rate)) +
                              "/s for " + std::to_string(scale.latency_seconds) + " s, " +
                              audience(slaves);
    latency_rows(config, plan, label,
                 {{"p50", 0.50}, {"p99", 0.99}, {"p99.9", 0.999}, {"max", 1.0}}, report);
  }
}

void sparse_latency(const Config& config, const Scale& scale, Report& report) {
  Plan plan;
  plan.slaves = 1;
  plan.messages = static_cast<std::uint64_t>(scale.sparse_messages);
  plan.interval_ns = std::int64_t{scale.sparse_interval_ms} * 1'000'000;
  plan.record_latency = true;
  const std::string label = "4 sparse, 1 msg per " + std::to_string(scale.sparse_interval_ms) +
                            " ms x " + std::to_string(scale.sparse_messages) + ", " + audience(1);
  latency_rows(config, plan, label, {{"p50", 0.50}, {"p99", 0.99}, {"max", 1.0}}, report);
}

void memory(const Config& config, const Scale& scale, Report& report) {
  const Target bridges[] = {Target::ours, Target::baseline};

  // A pair of rows (peak and current resident memory) for a state of each
  // bridge that `reach` sets up; it reads the memory while the state holds.
  auto memory_rows = [&](const std::string& label,
                         const std::function<std::string(BridgeProcess&, Memory&)>& reach) {
    Row hwm{label + ": VmHWM", Unit::mebibytes, {}, {}, {}};
    Row rss{label + ": VmRSS", Unit::mebibytes, {}, {}, {}};
    for (Target target : bridges) {
      Memory m;
      const std::string fault = against(config, target, [&](BridgeProcess* bridge) {
        if (bridge == nullptr) return std::string("n/a");  // memory is only measured for bridges
        return reach(*bridge, m);
      });
      if (!fault.empty()) {
        column(hwm, target) = column(rss, target) = fault_cell(report, target, label, fault);
        continue;
      }
      column(hwm, target) = Cell::of(mebibytes(m.hwm_kib));
      column(rss, target) = Cell::of(mebibytes(m.rss_kib));
      progress(target, label,
               "VmHWM " + count(m.hwm_kib) + " KiB, VmRSS " + count(m.rss_kib) + " KiB");
    }
    report.add(std::move(hwm));
    report.add(std::move(rss));
  };

  // Idle: no peer at all.
  memory_rows("5 memory, idle", [](BridgeProcess& bridge, Memory& m) {
    std::this_thread::sleep_for(kSettle);
    m = bridge.memory();
    return std::string();
  });

  // Many idle subscribers, each known to be joined (it has seen a warm-up).
  {
    Plan plan;
    plan.slaves = scale.idle_subscribers - 1;  // and the dashboard
    plan.messages = 0;
    memory_rows(
        "5 memory, " + count(static_cast<std::uint64_t>(scale.idle_subscribers)) + " idle subs",
        [&](BridgeProcess& bridge, Memory& m) {
          Session session(true, plan);
          std::string error;
          if (!session.warm_up(error)) return session.not_connected(error).fault;
          std::this_thread::sleep_for(kSettle);
          m = bridge.memory();
          return std::string();
        });
  }

  // Workload 1 with one more slave subscriber that stops reading.
  {
    Plan plan;
    plan.messages = scale.throughput_messages;
    plan.slaves = 1;
    const std::string label = "5 memory, workload 1 + stalled sub";
    Row hwm{label + ": VmHWM", Unit::mebibytes, {}, {}, {}};
    Row rss{label + ": VmRSS after", Unit::mebibytes, {}, {}, {}};
    Row rate{label + ": received", Unit::rate, {}, {}, {}};
    for (Target target : bridges) {
      Memory m;
      Outcome outcome;
      std::string stalled_state;
      const std::string fault = against(config, target, [&](BridgeProcess* bridge) {
        if (bridge == nullptr) return std::string("n/a");
        StalledSubscriber stalled(5568);
        Session session(true, plan);
        std::string error;
        if (!session.warm_up(error, &stalled)) return session.not_connected(error).fault;
        outcome = session.run();
        m = bridge->memory();
        stalled_state = stalled.connection_state();
        std::string gap;
        stalled_state +=
            "; drained after the run, " + stalled.drain_and_check(plan.messages, kDrainQuiet, gap);
        if (outcome.fault.empty()) return gap;
        return outcome.fault + (gap.empty() ? "" : " " + gap);
      });
      if (!fault.empty()) {
        column(hwm, target) = column(rss, target) = column(rate, target) =
            fault_cell(report, target, label, fault);
        continue;
      }
      const double per_second = static_cast<double>(outcome.messages) / outcome.slowest_seconds;
      column(hwm, target) = Cell::of(mebibytes(m.hwm_kib));
      column(rss, target) = Cell::of(mebibytes(m.rss_kib));
      column(rate, target) = Cell::of(per_second);
      report.note(std::string(name_of(target)) + ", " + label +
                  ": at the end the stalled subscriber's connection was " + stalled_state + ".");
      progress(target, label,
               "VmHWM " + count(m.hwm_kib) + " KiB, VmRSS " + count(m.rss_kib) + " KiB, " +
                   count(static_cast<std::uint64_t>(per_second)) +
                   " msg/s; stalled subscriber: " + stalled_state);
    }
    report.add(std::move(hwm));
    report.add(std::move(rss));
    report.add(std::move(rate));
  }
}

// Throughput to workload 1's subscribers while another subscriber on the
// dashboard's port holds many short topics ("zz000000", "zz000001", ...) that
// match none of the master's messages: what one subscriber's topics cost the
// delivery to the others. The holder's topics are all in place before the
// first data message (it has had a message for its marker topic, sent after
// them). The floor has no port of a bridge to hold the topics on.
void held_topics(const Config& config, const Scale& scale, Report& report) {
  constexpr int kTopics = 100'000;
  constexpr std::uint16_t kDashPort = 5569;
  constexpr auto kInPlaceLimit = std::chrono::seconds(30);
  Plan plan;
  plan.slaves = 1;
  // Fewer messages than workload 1: a bridge that scans every topic for every
  // message delivers about a thousand a second here.
  plan.messages = config.quick ? 50'000 : 200'000;
  const std::string label = "6 held topics, " + audience(1) + " + a sub holding " + count(kTopics) +
                            " topics, " + count(plan.messages) + " msgs";
  std::vector<std::string> topics;
  topics.reserve(kTopics);
  for (int i = 0; i < kTopics; ++i) {
    char topic[16];
    std::snprintf(topic, sizeof topic, "zz%06d", i);
    topics.emplace_back(topic);
  }

  const Target bridges[] = {Target::ours, Target::baseline};
  std::array<Runs, 2> runs;
  std::array<std::uint64_t, 2> stray{};  // messages the holder got after cancelling its marker
  for (int round = 1; round <= scale.rounds; ++round) {
    for (Target target : bridges) {
      Runs& r = runs[static_cast<std::size_t>(target)];
      if (r.faulted) continue;
      const std::string tag =
          label + (scale.rounds > 1 ? " [round " + std::to_string(round) + "]" : "");
      Outcome outcome;
      Memory memory;
      const std::string fault = against(config, target, [&](BridgeProcess* bridge) {
        TopicHolder holder(kDashPort, topics, kTopic);
        const auto give_up = std::chrono::steady_clock::now() + kInPlaceLimit;
        while (!holder.sent() && !holder.failed() && std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!holder.sent())
          return "NO CONNECT (the topic holder: " +
                 (holder.failed() ? holder.error() : std::string("subscriptions not sent")) + ")";
        // Time for the bridge to take in what it has received, before the
        // master's warm-up messages begin (and end once the others have one).
        std::this_thread::sleep_for(kSettle);
        Session session(true, plan);
        std::string error;
        if (!session.warm_up(error)) return session.not_connected(error).fault;
        while (!holder.in_place() && !holder.failed() && std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!holder.in_place())
          return "NO CONNECT (the topic holder got no message for its marker: " +
                 (holder.failed() ? holder.error()
                                  : std::string("its topics may not be in place")) +
                 ")";
        std::this_thread::sleep_for(kSettle);  // for the marker's cancel to arrive
        outcome = session.run();
        memory = bridge->memory();
        stray[static_cast<std::size_t>(target)] += holder.received_after_cancel();
        if (holder.failed() && outcome.fault.empty())
          return "HOLDER DROPPED (" + holder.error() + ")";
        return outcome.fault;
      });
      r.memories.push_back(memory);
      if (!fault.empty()) {
        r.faulted = true;
        r.fault = fault_cell(report, target, tag, fault);
        continue;
      }
      progress(target, tag,
               count(static_cast<std::uint64_t>(messages_per_second(outcome))) +
                   " msg/s received; slowest subscriber done after " +
                   fixed3(outcome.slowest_seconds) + " s; bridge VmHWM " +
                   count(static_cast<std::uint64_t>(memory.hwm_kib)) + " KiB");
      r.outcomes.push_back(std::move(outcome));
    }
  }

  Row rate{label + ": received", Unit::rate, {}, {}, Cell::fault("n/a")};
  Row hwm{label + ": bridge VmHWM", Unit::mebibytes, {}, {}, Cell::fault("n/a")};
  for (Target target : bridges) {
    const Runs& r = runs[static_cast<std::size_t>(target)];
    column(rate, target) = r.median(messages_per_second);
    std::int64_t peak = -1;
    for (const auto& m : r.memories) peak = std::max(peak, m.hwm_kib);
    column(hwm, target) = r.faulted  ? r.fault
                          : peak < 0 ? Cell::fault("n/a")
                                     : Cell::of(mebibytes(peak));
    if (!r.faulted && stray[static_cast<std::size_t>(target)] > 0)
      report.note(std::string(name_of(target)) + ", " + label + ": the topic holder got " +
                  count(stray[static_cast<std::size_t>(target)]) +
                  " messages after cancelling its marker topic.");
  }
  report.add(std::move(rate));
  report.add(std::move(hwm));
  if (scale.rounds > 1)
    report.note(label + ": each rate is the median of " + std::to_string(scale.rounds) +
                " rounds.");
}

namespace {

// What a bridge process has used so far: CPU time (user and system, of all
// its threads, from /proc/PID/stat) and context switches (voluntary and not,
// summed over /proc/PID/task/*/status).
struct Use {
  double cpu_seconds = 0;
  std::uint64_t switches = 0;
};

Use use_of(pid_t pid) {
  Use use;
  {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(line.substr(close + 2));
      std::string field;
      std::uint64_t utime = 0, stime = 0;
      // Fields from the third (state) on; utime and stime are the 14th and 15th.
      for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
      }
      use.cpu_seconds =
          static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = opendir(tasks.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream status(tasks + "/" + entry->d_name + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
          use.switches += std::stoull(line.substr(line.find(':') + 1));
      }
    }
    closedir(dir);
  }
  return use;
}

// The allocation counter that quorvel-alloc-count keeps for a bridge: a page
// of a temporary file, mapped here and in the bridge.
class AllocCounter {
 public:
  AllocCounter() {
    char name[] = "/tmp/quorvel-alloc-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return;
    path_ = name;
    if (ftruncate(fd, 4096) == 0) {
      void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (page != MAP_FAILED) page_ = static_cast<std::atomic<std::uint64_t>*>(page);
    }
    ::close(fd);
  }
  ~AllocCounter() {
    if (page_ != nullptr) munmap(page_, 4096);
    if (!path_.empty()) unlink(path_.c_str());
  }
  AllocCounter(const AllocCounter&) = delete;
  AllocCounter& operator=(const AllocCounter&) = delete;
  bool ok() const { return page_ != nullptr; }
  const std::string& path() const { return path_; }
  std::uint64_t value() const { return page_ != nullptr ? page_->load() : 0; }

 private:
  std::string path_;
  std::atomic<std::uint64_t>* page_ = nullptr;
};

// `perf stat` counting system calls of one process, by name, from start() to
// stop(). The totals come from its CSV output.
const char* const kSyscallEvents[] = {
    "raw_syscalls:sys_enter",         "syscalls:sys_enter_sendmsg",
    "syscalls:sys_enter_sendto",      "syscalls:sys_enter_write",
    "syscalls:sys_enter_writev",      "syscalls:sys_enter_recvmsg",
    "syscalls:sys_enter_recvfrom",    "syscalls:sys_enter_read",
    "syscalls:sys_enter_readv",       "syscalls:sys_enter_epoll_wait",
    "syscalls:sys_enter_epoll_pwait", "syscalls:sys_enter_io_uring_enter",
};

class SyscallCount {
 public:
  explicit SyscallCount(pid_t pid) {
    char name[] = "/tmp/quorvel-perf-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return;
    ::close(fd);
    out_ = name;
    std::string events;
    for (const char* e : kSyscallEvents) events += (events.empty() ? "" : ",") + std::string(e);
    const std::string target = std::to_string(pid);
    perf_ = fork();
    if (perf_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("perf", "perf", "stat", "-x", ",", "-o", out_.c_str(), "-e", events.c_str(), "-p",
             target.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // perf needs a moment to attach; counting starts before the data does.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  ~SyscallCount() {
    stop();
    if (!out_.empty()) unlink(out_.c_str());
  }
  SyscallCount(const SyscallCount&) = delete;
  SyscallCount& operator=(const SyscallCount&) = delete;

  // Ends the count; the totals by event, empty if perf failed.
  std::map<std::string, double> stop() {
    if (perf_ > 0) {
      kill(perf_, SIGINT);
      int status = 0;
      waitpid(perf_, &status, 0);
      perf_ = -1;
      std::ifstream in(out_);
      for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cells;
        std::stringstream split(line);
        for (std::string cell; std::getline(split, cell, ',');) cells.push_back(cell);
        if (cells.size() >= 3 && !cells[0].empty() && std::isdigit(cells[0][0]))
          counts_[cells[2]] = std::stod(cells[0]);
      }
    }
    return counts_;
  }

 private:
  pid_t perf_ = -1;
  std::string out_;
  std::map<std::string, double> counts_;
};

std::string fixed(double v, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
  return buffer;
}

// Every build of our bridge to measure (--bridge, then each --variant), each
// in the "ours" column of rows of its own, then the baseline and the tee (if
// there is one).
struct Entry {
  std::string name;  // empty for --bridge
  Target target;
  Config config;
  std::vector<std::string> env = {};  // the target's own settings
};
struct Entries {
  std::vector<Entry> list;
  std::size_t baseline_at;
  std::size_t tee_at;  // 0: no tee
};
Entries targets_to_measure(const Config& config) {
  Entries entries{{{"", Target::ours, config}}, 0, 0};
  for (const auto& [name, path] : config.variants) {
    Config variant = config;
    variant.ours = path;
    entries.list.push_back({name, Target::ours, variant});
  }
  entries.baseline_at = entries.list.size();
  entries.list.push_back({"", Target::baseline, config});
  if (!config.tee.empty()) {
    entries.tee_at = entries.list.size();
    entries.list.push_back({"", Target::tee, config});
  }
  return entries;
}

}  // namespace

void raw_ceiling(const Config& config, const Scale& scale, Report& report) {
  const std::string library = beside_this_program("libquorvel-alloc-count.so");
  if (library.empty())
    report.note(
        "7 raw: libquorvel-alloc-count.so is not next to quorvel-bench, so no allocation "
        "counts.");
  // The baseline and the floor run once per round for every build of ours.
  auto [entries, baseline_at, tee_at] = targets_to_measure(config);
  const std::size_t floor_at = entries.size();
  entries.push_back({"", Target::floor, config});
  auto entry_name = [](const Entry& e) {
    return e.name.empty() ? std::string(name_of(e.target)) : e.name;
  };
  if (!config.variants.empty()) {
    std::string list = "ours (" + config.ours + ")";
    for (const auto& [name, path] : config.variants) list += ", " + name + " (" + path + ")";
    report.note(
        "7 raw: builds of our bridge measured side by side, each in the ours column of "
        "the rows named after it: " +
        list + ".");
  }

  for (std::size_t size : scale.raw_sizes) {
    for (int slaves : scale.raw_slaves) {
      RawPlan plan;
      plan.size = size;
      plan.slaves = slaves;
      plan.messages = scale.raw_messages(slaves, size);
      const std::string label = "7 raw, " + std::to_string(size) + " B, " + audience(slaves) +
                                ", " + count(plan.messages) + " msgs";
      const double deliveries =
          static_cast<double>(plan.messages) * static_cast<double>(slaves + 1);

      std::vector<Runs> runs(entries.size());
      std::vector<std::vector<Use>> uses(entries.size());  // the bridge's, over each data phase
      for (int round = 1; round <= scale.rounds; ++round) {
        for (std::size_t e = 0; e < entries.size(); ++e) {
          const Entry& entry = entries[e];
          Runs& r = runs[e];
          if (r.faulted) continue;
          const std::string tag =
              label + (entry.name.empty() ? "" : " [" + entry.name + "]") +
              (scale.rounds > 1 ? " [round " + std::to_string(round) + "]" : "");
          Outcome outcome;
          Memory memory;
          Use used;
          const std::string fault = against(entry.config, entry.target, [&](BridgeProcess* bridge) {
            RawSession session(bridge != nullptr, plan);
            std::string error;
            if (!session.warm_up(error)) {
              outcome = session.not_connected(error);
              return outcome.fault;
            }
            Use before;
            outcome = session.run(
                [&] {
                  if (bridge) before = use_of(bridge->pid());
                },
                [&] {
                  if (!bridge) return;
                  const Use after = use_of(bridge->pid());
                  used.cpu_seconds = after.cpu_seconds - before.cpu_seconds;
                  used.switches = after.switches - before.switches;
                  memory = bridge->memory();
                });
            return outcome.fault;
          });
          r.memories.push_back(memory);
          if (!fault.empty()) {
            r.faulted = true;
            r.fault = fault_cell(report, entry.target, tag, fault);
            continue;
          }
          uses[e].push_back(used);
          std::string text = count(static_cast<std::uint64_t>(messages_per_second(outcome))) +
                             " msg/s received; master sent in " + fixed3(outcome.send_seconds) +
                             " s";
          if (entry.target != Target::floor)
            text += "; bridge CPU " +
                    fixed(used.cpu_seconds * 1e6 / static_cast<double>(plan.messages), 3) +
                    " us/msg, " + std::to_string(used.switches) + " context switches";
          progress(entry.target, tag, text);
          r.outcomes.push_back(std::move(outcome));
        }
      }

      // One more run of each bridge, counted: heap allocations (the preload)
      // and, if asked, system calls (perf) over the whole data phase. Both
      // slow the bridge a little, so this run gives no other figure. The
      // master sends the messages in two bursts of half each, the second
      // once every subscriber has the first. The first burst's backlog grows
      // from nothing: the bridge's message blocks and write queues grow with
      // it. The second meets them grown, as every burst after the first
      // does: its count is the steady state's. Both are reported.
      RawPlan counted_plan = plan;
      counted_plan.pause_at_half = true;
      struct Counted {
        Cell growth = Cell::fault("n/a");
        Cell allocs = Cell::fault("n/a");
        Cell calls = Cell::fault("n/a");
        Cell bytes = Cell::fault("n/a");
      };
      std::vector<Counted> counted(entries.size());
      for (std::size_t e = 0; e < entries.size(); ++e) {
        const Entry& entry = entries[e];
        if (entry.target == Target::floor) continue;
        AllocCounter counter;
        const bool counting = !library.empty() && counter.ok();
        std::map<std::string, double> sys;
        std::uint64_t allocated = 0, grown = 0;
        const std::string tag =
            label + (entry.name.empty() ? "" : " [" + entry.name + "]") + " [counted]";
        const std::string fault = against(
            entry.config, entry.target,
            [&](BridgeProcess* bridge) {
              RawSession session(true, counted_plan);
              std::string error;
              if (!session.warm_up(error)) return session.not_connected(error).fault;
              std::unique_ptr<SyscallCount> perf;
              std::uint64_t start = 0, before = 0;
              const Outcome outcome = session.run(
                  [&] {
                    if (config.syscalls) perf = std::make_unique<SyscallCount>(bridge->pid());
                    start = counter.value();
                  },
                  [&] {
                    allocated = counter.value() - before;
                    if (perf) sys = perf->stop();
                  },
                  [&] {
                    before = counter.value();
                    grown = before - start;
                  });
              return outcome.fault;
            },
            counting ? std::vector<std::string>{library} : std::vector<std::string>{},
            counting ? std::vector<std::string>{"QUORVEL_ALLOC_COUNT=" + counter.path()}
                     : std::vector<std::string>{});
        Counted& c = counted[e];
        if (!fault.empty()) {
          c.growth = c.allocs = c.calls = c.bytes = fault_cell(report, entry.target, tag, fault);
          continue;
        }
        const double first_half = static_cast<double>(plan.messages / 2);
        const double per_message =
            static_cast<double>(allocated) / static_cast<double>(plan.messages - plan.messages / 2);
        const double growth_per_message = static_cast<double>(grown) / first_half;
        if (counting) {
          c.allocs = Cell::of(per_message);
          c.growth = Cell::of(growth_per_message);
        }
        std::string text = counting ? fixed(per_message, 4) +
                                          " heap allocations per msg in the second burst, " +
                                          fixed(growth_per_message, 4) + " in the first"
                                    : "no allocation count";
        if (sys.count("raw_syscalls:sys_enter") > 0) {
          c.calls = Cell::of(sys["raw_syscalls:sys_enter"] / deliveries);
          const double writes = sys["syscalls:sys_enter_sendmsg"] +
                                sys["syscalls:sys_enter_sendto"] + sys["syscalls:sys_enter_write"] +
                                sys["syscalls:sys_enter_writev"];
          const double wire = static_cast<double>(size + (size > 255 ? 9 : 2));
          if (writes > 0) c.bytes = Cell::of(deliveries * wire / writes);
          std::string parts;
          for (const auto& [event, n] : sys) {
            if (n == 0) continue;
            std::string name = event.substr(event.find(':') + 1);
            if (name.rfind("sys_enter_", 0) == 0) name = name.substr(10);
            if (name == "sys_enter") name = "all";
            parts += (parts.empty() ? "" : ", ") + name + " " + fixed(n / deliveries, 4);
          }
          report.note(entry_name(entry) + ", " + label + ": system calls per delivery: " + parts +
                      ".");
          text += "; system calls per delivery: " + parts;
        }
        progress(entry.target, tag, text);
      }

      // The rows: for each build of ours, beside the baseline and the floor.
      auto median_use = [&](std::size_t e, auto figure) {
        if (runs[e].faulted) return runs[e].fault;
        std::vector<double> values;
        for (const Use& u : uses[e]) values.push_back(figure(u));
        std::sort(values.begin(), values.end());
        return values.empty() ? Cell::fault("n/a") : Cell::of(values[values.size() / 2]);
      };
      auto cpu_of = [&](const Use& u) {
        return u.cpu_seconds * 1e6 / static_cast<double>(plan.messages);
      };
      auto switches_of = [&](const Use& u) {
        return static_cast<double>(u.switches) / static_cast<double>(plan.messages);
      };
      auto peak_of = [&](std::size_t e) {
        if (runs[e].faulted) return runs[e].fault;
        std::int64_t peak = -1;
        for (const auto& m : runs[e].memories) peak = std::max(peak, m.hwm_kib);
        return peak < 0 ? Cell::fault("n/a") : Cell::of(mebibytes(peak));
      };
      const Cell na = Cell::fault("n/a");
      for (std::size_t e = 0; e < baseline_at; ++e) {
        const std::string name =
            label + (entries[e].name.empty() ? "" : " [" + entries[e].name + "]");
        // The tee's cell of a row, when there is a tee.
        auto tee = [&](auto figure) { return tee_at != 0 ? figure(tee_at) : na; };
        Chart& rates = report.chart("raw-rate-" + std::to_string(size) + "B");
        rates.title = "Workload 7, raw peers, " + std::to_string(size) +
                      " B messages: what each subscriber receives";
        rates.x_label = "subscribers (slaves + dashboard)";
        rates.y_label = "messages per second, each";
        rates.log_x = rates.log_y = true;
        const auto chart_rate = [&](const std::string& series, std::size_t at) {
          const Cell rate = runs[at].median(messages_per_second);
          if (rate.ok) rates.add(series, slaves + 1, rate.value);
        };
        chart_rate(entries[e].name.empty() ? "ours" : entries[e].name, e);
        if (e == 0) {
          chart_rate("baseline", baseline_at);
          if (tee_at != 0) chart_rate("tee", tee_at);
        }
        report.add({name + ": received", Unit::rate, runs[e].median(messages_per_second),
                    runs[baseline_at].median(messages_per_second),
                    runs[floor_at].median(messages_per_second),
                    tee([&](std::size_t t) { return runs[t].median(messages_per_second); })});
        report.add({name + ": bridge CPU per msg (us)", Unit::fine, median_use(e, cpu_of),
                    median_use(baseline_at, cpu_of), na,
                    tee([&](std::size_t t) { return median_use(t, cpu_of); })});
        report.add({name + ": context switches per msg", Unit::fine, median_use(e, switches_of),
                    median_use(baseline_at, switches_of), na,
                    tee([&](std::size_t t) { return median_use(t, switches_of); })});
        report.add({name + ": bridge VmHWM", Unit::mebibytes, peak_of(e), peak_of(baseline_at), na,
                    tee(peak_of)});
        report.add({name + ": heap allocations per msg", Unit::fine, counted[e].allocs,
                    counted[baseline_at].allocs, na,
                    tee([&](std::size_t t) { return counted[t].allocs; })});
        report.add({name + ": heap allocations per msg, first burst", Unit::fine, counted[e].growth,
                    counted[baseline_at].growth, na,
                    tee([&](std::size_t t) { return counted[t].growth; })});
        if (config.syscalls) {
          report.add({name + ": system calls per delivery", Unit::fine, counted[e].calls,
                      counted[baseline_at].calls, na,
                      tee([&](std::size_t t) { return counted[t].calls; })});
          report.add({name + ": bytes per write call", Unit::count, counted[e].bytes,
                      counted[baseline_at].bytes, na,
                      tee([&](std::size_t t) { return counted[t].bytes; })});
        }
      }
      if (scale.rounds > 1)
        report.note(label + ": each figure is the median of " + std::to_string(scale.rounds) +
                    " rounds, but allocations and system calls come from one more run of each "
                    "bridge with the counters on.");
    }
  }
}

void fanout_latency(const Config& config, const Scale& scale, Report& report) {
  constexpr std::size_t kSize = 64;
  // Each message is sent once the last subscriber has the one before, and
  // this long after: every message meets a relay with nothing queued.
  constexpr auto kGap = std::chrono::milliseconds(50);
  // Every part of a run has a bound, so a target too slow for a case gives
  // "n/a" with its reason, not a benchmark that never ends: connecting and
  // handshaking every subscriber one after another, and the data phase.
  constexpr auto kConnectLimit = std::chrono::seconds(180);
  constexpr auto kDataLimit = std::chrono::seconds(120);
  // Ten thousand subscribers read one message at once; two, four or eight
  // threads gave the same figures there, so the readers are not the limit,
  // and four leave room on a busier machine.
  constexpr int kReaders = 4;
  // Descriptors besides the subscribers' that this process or a bridge holds:
  // the master's, listeners, epoll sets, pipes, the bench's own files.
  constexpr rlim_t kSpareDescriptors = 64;

  auto [entries, baseline_at, tee_at] = targets_to_measure(config);
  // The limit and libzmq on as many cores as the relay may use for a large
  // fan-out: the tee with four writer threads, the baseline with four I/O
  // threads. Their figures have rows of their own, ours beside them.
  entries.push_back(
      {"baseline, 4 I/O threads", Target::baseline, config, {"QUORVEL_BASELINE_IO_THREADS=4"}});
  const std::size_t baseline4_at = entries.size() - 1;
  std::size_t tee4_at = 0;
  if (tee_at != 0) {
    entries.push_back({"tee, 4 writers", Target::tee, config, {"QUORVEL_TEE_WRITERS=4"}});
    tee4_at = entries.size() - 1;
  }

  for (int subscribers : scale.fanout_subs) {
    RawPlan plan;
    plan.size = kSize;
    plan.slaves = subscribers - 1;  // and the dashboard
    plan.messages = static_cast<std::uint64_t>(scale.fanout_messages);
    plan.readers = std::min(kReaders, subscribers);
    plan.record_arrivals = true;
    plan.connect_limit = kConnectLimit;
    // A warm-up goes to every subscriber; at this pace a slow target is not
    // buried under them before the last has joined.
    plan.warm_up_pace = std::chrono::milliseconds(100);
    const std::string label =
        "8 fan-out latency, 64 B, " + count(static_cast<std::uint64_t>(subscribers)) + " subs (" +
        count(static_cast<std::uint64_t>(plan.slaves)) + (plan.slaves == 1 ? " slave" : " slaves") +
        " + dash), " + count(plan.messages) + " msgs";
    const char* figures[] = {"last sub p50", "last sub p99", "last sub max", "median sub p50"};
    std::vector<std::array<Cell, 4>> cells(entries.size());

    // This process holds every subscriber's socket, and so does each bridge
    // (it inherits the limit raised at start-up).
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t needed = static_cast<rlim_t>(subscribers) + kSpareDescriptors;
    if (files.rlim_cur < needed) {
      const std::string why = count(static_cast<std::uint64_t>(subscribers)) +
                              " subscribers need about " + count(needed) +
                              " descriptors in the bench and in each bridge; the limit is " +
                              count(files.rlim_cur) + ", the hard limit " + count(files.rlim_max) +
                              " (raise it with ulimit -Hn to run this case)";
      report.note(label + ": skipped: " + why + ".");
      std::fprintf(stderr, "quorvel-bench: %s: skipped: %s\n", label.c_str(), why.c_str());
      for (auto& c : cells) c.fill(Cell::fault("skipped"));
    } else {
      for (std::size_t e = 0; e < entries.size(); ++e) {
        const Entry& entry = entries[e];
        const std::string tag = label + (entry.name.empty() ? "" : " [" + entry.name + "]");
        Spread spread;
        Outcome outcome;
        double joined_seconds = 0;
        const std::string fault = against(
            entry.config, entry.target,
            [&](BridgeProcess*) {
              RawSession session(true, plan);
              std::string error;
              const std::int64_t joining = now_ns();
              if (!session.warm_up(error)) {
                if (session.ran_out_of_time()) return "n/a (" + error + ")";
                return session.not_connected(error).fault;
              }
              joined_seconds = static_cast<double>(now_ns() - joining) / 1e9;
              outcome = session.run_one_by_one(kGap, kDataLimit, spread);
              return outcome.fault;
            },
            {}, entry.env);
        if (!fault.empty()) {
          // A target that ran out of time shows n/a, a fault its short form;
          // the notes say the rest either way.
          cells[e].fill(fault_cell(report, entry.target, tag, fault));
          continue;
        }
        std::vector<std::int64_t> last = spread.last_ns, median = spread.median_ns;
        std::sort(last.begin(), last.end());
        std::sort(median.begin(), median.end());
        const double values[] = {micros(quantile(last, 0.5)), micros(quantile(last, 0.99)),
                                 micros(quantile(last, 1.0)), micros(quantile(median, 0.5))};
        std::string text;
        for (std::size_t f = 0; f < 4; ++f) {
          cells[e][f] = Cell::of(values[f]);
          text += (f ? ", " : "") + std::string(figures[f]) + " " + fixed(values[f], 0) + " us";
        }
        progress(entry.target, tag,
                 text + " (" + count(last.size()) + " messages; subscribers joined in " +
                     fixed3(joined_seconds) + " s)");
      }
    }

    const Cell na = Cell::fault("n/a");
    for (std::size_t e = 0; e < baseline_at; ++e) {
      const std::string name =
          label + (entries[e].name.empty() ? "" : " [" + entries[e].name + "]");
      for (std::size_t f = 0; f < 4; ++f)
        report.add({name + ": " + figures[f], Unit::micros, cells[e][f], cells[baseline_at][f], na,
                    tee_at != 0 ? cells[tee_at][f] : na});
    }
    for (std::size_t f = 0; f < 4; ++f)
      report.add({label + ": " + figures[f] + " [baseline 4 I/O threads, tee 4 writers]",
                  Unit::micros, cells[0][f], cells[baseline4_at][f], na,
                  tee4_at != 0 ? cells[tee4_at][f] : na});
    Chart& latency = report.chart("fanout-latency");
    latency.title = "Workload 8, fan-out latency, one 64 B message at a time";
    latency.x_label = "subscribers (slaves + dashboard)";
    latency.y_label = "ms until the last subscriber has it (p50)";
    latency.log_x = latency.log_y = true;
    for (std::size_t e = 0; e < entries.size(); ++e) {
      const std::string series = e == baseline_at ? "baseline"
                                 : e == tee_at && tee_at != 0
                                     ? "tee"
                                     : (entries[e].name.empty() ? "ours" : entries[e].name);
      if (cells[e][0].ok) latency.add(series, subscribers, cells[e][0].value / 1e3);
    }
  }
  report.note(
      "8 fan-out latency: one 64 B message at a time, each 50 ms after the last subscriber had "
      "the one before; per message, the time from the master's write to the read of the last "
      "subscriber to have it and of the median one; p50, p99 and max over the messages.");
}

}  // namespace bench
