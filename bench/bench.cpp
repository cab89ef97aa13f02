// quorvel-bench: the bridge's benchmark. It runs every workload against our
// bridge, against the baseline built on the public ZeroMQ library, and against
// the floor (no bridge at all), one after another, and prints one table of
// the figures with the ratio ours/baseline; the raw-peer workloads also run
// against the tee (quorvel-tee, which only copies bytes: the machine's limit),
// with the ratio ours/tee. Progress goes to standard error as each run ends;
// the table goes to standard output at the end.
//
//   quorvel-bench --bridge PATH --baseline PATH [--tee PATH] [--quick] [--only 1,3,...]
//                 [--syscalls] [--variant NAME=PATH ...] [--raw-slaves LIST] [--raw-sizes LIST]
//                 [--fanout-subs LIST] [--pictures DIR] [--relay-cpus LIST]
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <zmq.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "report.hpp"
#include "workloads.hpp"

namespace {

int usage(const char* why) {
  if (why != nullptr) std::fprintf(stderr, "quorvel-bench: %s\n", why);
  std::fprintf(
      stderr,
      "usage: quorvel-bench --bridge PATH_TO_quorvel-bridge --baseline PATH_TO_baseline-bridge "
      "[--tee PATH] [--quick] "
      "[--only LIST] [--syscalls] [--variant NAME=PATH ...]\n"
      "  --tee PATH   workloads 7 and 8's other target (default: quorvel-tee beside this\n"
      "               program, if it is there)\n"
      "  --quick      scaled-down workloads, for a smoke run of a couple of minutes\n"
      "  --only LIST  run only these workloads, e.g. --only 1,3 (1 throughput, 2 fan-out,\n"
      "               3 latency under load, 4 sparse latency, 5 memory,\n"
      "               6 throughput while another subscriber holds 100,000 topics,\n"
      "               7 raw peers: the relay's own ceiling, 8 fan-out latency)\n"
      "  --syscalls   in workload 7, count each bridge's system calls with perf stat\n"
      "  --raw-slaves LIST, --raw-sizes LIST\n"
      "               workload 7's slave counts (default 1,10,100) and message sizes in\n"
      "               bytes (default 64,1024)\n"
      "  --fanout-subs LIST\n"
      "               workload 8's subscriber counts, the dashboard among them (default\n"
      "               10000)\n"
      "  --relay-cpus LIST\n"
      "               run every bridge and the tee on these CPUs alone (taskset -c LIST);\n"
      "               the peers keep the CPUs the bench runs on: start it with taskset -c\n"
      "               on others\n"
      "  --pictures DIR\n"
      "               also draw workloads 7 and 8's figures as SVG charts into DIR, with\n"
      "               gnuplot (scripts/install-missing.sh gnuplot-nox)\n"
      "  --variant NAME=PATH\n"
      "               in workloads 7 and 8, also measure this build of our bridge, side by\n"
      "               side\n");
  return 2;
}

// The machine the figures come from, for the table's title.
std::string machine() {
  std::string model = "unknown CPU";
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname uts{};
  uname(&uts);
  int major = 0, minor = 0, patch = 0;
  zmq_version(&major, &minor, &patch);
  std::ostringstream out;
  out << std::thread::hardware_concurrency() << " CPUs (" << model << "), " << uts.sysname << " "
      << uts.release << ", libzmq " << major << "." << minor << "." << patch;
  return out.str();
}

// The CPUs this process may run on, as taskset writes them ("2-9").
std::string cpus_of_this_process() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "unknown CPUs";
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!list.empty()) list.append(",");
    list.append(std::to_string(cpu));
    if (last > cpu) list.append("-").append(std::to_string(last));
    cpu = last;
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  // The peers queue up to a million messages at a time. On a virtual machine
  // every fresh page costs a fault, so the benchmark's own heap keeps what it
  // has once grown instead of handing it back after every run; that leaves
  // more of the machine to the bridge under test. (The bridges' processes are
  // not affected.)
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // A thousand subscribers take two thousand descriptors here (a socket and
  // libzmq's mailbox each), and workload 8's ten thousand raw ones as many
  // here and in each bridge, which inherits the limit; many shells start
  // with a soft limit of 1024. Up to the hard limit is what a process may
  // take by itself; workload 8 skips a case that does not fit.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  bench::Config config;
  std::set<int> only;
  std::vector<int> raw_slaves, raw_sizes, fanout_subs;
  std::string pictures;  // a directory, if asked
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bridge" && i + 1 < argc) {
      config.ours = argv[++i];
    } else if (arg == "--baseline" && i + 1 < argc) {
      config.baseline = argv[++i];
    } else if (arg == "--tee" && i + 1 < argc) {
      config.tee = argv[++i];
    } else if (arg == "--variant" && i + 1 < argc) {
      const std::string spec = argv[++i];
      const auto eq = spec.find('=');
      if (eq == std::string::npos || eq == 0) return usage("--variant takes NAME=PATH");
      config.variants.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
    } else if ((arg == "--raw-slaves" || arg == "--raw-sizes" || arg == "--fanout-subs") &&
               i + 1 < argc) {
      std::vector<int> list;
      std::stringstream items(argv[++i]);
      for (std::string item; std::getline(items, item, ',');)
        list.push_back(std::atoi(item.c_str()));
      (arg == "--raw-slaves" ? raw_slaves : arg == "--raw-sizes" ? raw_sizes : fanout_subs) = list;
    } else if (arg == "--relay-cpus" && i + 1 < argc) {
      config.relay_cpus = argv[++i];
    } else if (arg == "--pictures" && i + 1 < argc) {
      pictures = argv[++i];
    } else if (arg == "--syscalls") {
      config.syscalls = true;
    } else if (arg == "--quick") {
      config.quick = true;
    } else if (arg == "--only" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) only.insert(std::atoi(item.c_str()));
    } else if (arg == "--help" || arg == "-h") {
      return usage(nullptr);
    } else {
      return usage(("unknown argument: " + arg).c_str());
    }
  }
  for (int size : raw_sizes)
    if (size < 16) return usage("--raw-sizes: a message holds at least 16 bytes");
  for (int subs : fanout_subs)
    if (subs < 2) return usage("--fanout-subs: a case has at least a slave and the dashboard");
  if (config.ours.empty() || config.baseline.empty())
    return usage("both --bridge and --baseline are needed");
  if (config.tee.empty()) config.tee = bench::beside_this_program("quorvel-tee");

  // Other work on the machine shows in every figure; say how busy it was.
  auto load = [] {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
  };
  const std::string load_before = load();

  bench::Scale scale = bench::Scale::of(config.quick);
  if (!raw_slaves.empty()) scale.raw_slaves = raw_slaves;
  if (!raw_sizes.empty()) scale.raw_sizes.assign(raw_sizes.begin(), raw_sizes.end());
  if (!fanout_subs.empty()) scale.fanout_subs = fanout_subs;
  bench::Report report;
  auto wanted = [&only](int n) { return only.empty() || only.count(n) > 0; };
  if (wanted(1)) bench::throughput(config, scale, report);
  if (wanted(2)) bench::fan_out(config, scale, report);
  if (wanted(3)) bench::latency_under_load(config, scale, report);
  if (wanted(4)) bench::sparse_latency(config, scale, report);
  if (wanted(5)) bench::memory(config, scale, report);
  if (wanted(6)) bench::held_topics(config, scale, report);
  if (wanted(7)) bench::raw_ceiling(config, scale, report);
  if (wanted(8)) bench::fanout_latency(config, scale, report);

  report.note(
      "ours: " + config.ours + "; baseline: " + config.baseline +
      "; floor: the master's PUB bound on a loopback port, subscribers connected straight to it" +
      (config.tee.empty() ? std::string(".")
                          : "; tee (workloads 7 and 8): " + config.tee +
                                ", one thread that does the handshakes and copies the master's "
                                "bytes unparsed to every subscriber."));
  report.note(config.relay_cpus.empty()
                  ? std::string("nothing pinned: the relays and the peers share every CPU.")
                  : "pinned: the relays alone on CPU list " + config.relay_cpus +
                        ", the peers on " + cpus_of_this_process() + " (taskset -c).");
  report.note("load average (1, 5, 15 min) before the run: " + load_before + "; after: " + load() +
              ".");
  report.note(
      "ours/baseline: above 1 is better for rates, below 1 is better for times, latencies and "
      "memory.");
  if (!pictures.empty()) report.draw(pictures);
  report.print(std::string("Quorvel bridge benchmark") + (config.quick ? " (quick)" : "") + " on " +
               machine());
  return 0;
}
