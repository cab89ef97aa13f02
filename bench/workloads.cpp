// The workloads (see workloads.hpp). Each one is a Plan for the peers, run
// against the three targets in turn, and the figures drawn from the outcome.
// A run whose subscribers did not all get every message once and in order, or
// whose bridge would not start or died, yields a fault instead of figures: the
// cell shows its short form (LOSS, REORDER, CORRUPT, STALLED, TIMEOUT, NO CONNECT,
// HOLDER DROPPED, CRASH, START FAILED) and the notes say the rest.
#include "workloads.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bridge_process.hpp"
#include "peers.hpp"
#include "ports.hpp"
#include "stalled_subscriber.hpp"
#include "topic_holder.hpp"

namespace bench {

namespace {

using test::BridgeProcess;
using test::Memory;

enum class Target { ours, baseline, floor };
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
std::string against(const Config& config, Target target, Body&& body) {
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
  // The baseline is always a native program; only ours may run through a
  // prefix (see bridge_process.hpp).
  auto bridge = start_bridge(target == Target::ours
                                 ? test::SpawnOptions{.path = config.ours}
                                 : test::SpawnOptions{.path = config.baseline, .prefix = {}},
                             error);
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
  return target == Target::ours ? row.ours : target == Target::baseline ? row.baseline : row.floor;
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

Scale Scale::of(bool quick) {
  if (quick) return Scale{1, 100'000, {10, 100}, 1'000'000, {1, 100}, 10'000, 3, 150, 20, 1'000};
  return Scale{3, 1'000'000, {10, 100, 500}, 5'000'000, {1, 100}, 10'000, 10, 500, 20, 1'000};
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

}  // namespace bench
