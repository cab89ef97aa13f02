// A bridge binary as a child process of a test or of the benchmark: spawned
// with its standard output and error on pipes (or with standard output
// closed or broken), read all along by a thread of its own so that the
// bridge never blocks on a full pipe, watched (running, memory, log lines),
// and always killed and reaped when the harness goes, so that no bridge is
// left holding the fixed ports. Waits return whether their condition came;
// report() says what the bridge had done by then, for the failure message.
//
// QUORVEL_BRIDGE_PREFIX, if set in the environment, is a command line put in
// front of the bridge's path, split at spaces, and QUORVEL_BRIDGE names
// another bridge than the one this build made: QUORVEL_BRIDGE_PREFIX=wine and
// QUORVEL_BRIDGE=<path>/quorvel-bridge.exe run the Windows build under Wine.
// A prefix that is not a path is looked up in PATH.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wait.hpp"

namespace test {

inline constexpr std::uint16_t kMasterPort = 5567;
inline constexpr std::uint16_t kSlavesPort = 5568;
inline constexpr std::uint16_t kDashPort = 5569;

// Every wait on the bridge is on a condition; the deadline only bounds a
// failure, so it is generous enough for a loaded two-core machine running
// the sanitizer build.
inline constexpr std::chrono::milliseconds kDeadline = 30s;

// The two banner lines as bytes: the arrow is two U+2500 in UTF-8, which
// makes the second line 74 bytes before its line feed.
inline constexpr std::string_view kBanner =
    "Quorvel Router Bridge Active.\n"
    "Routing Master trades (5567) \xE2\x94\x80\xE2\x94\x80> Slaves (5568) and Dashboard "
    "(5569)...\n";
static_assert(kBanner.size() == sizeof "Quorvel Router Bridge Active.\n" - 1 + 74 + 1);

// The time zone the bridge runs in. It is far from UTC and not a whole number
// of hours away, so a stamp written in UTC, or with the offset cut to hours,
// does not pass for local time.
inline constexpr std::string_view kZone = "QRV-5:30";
inline constexpr long kZoneOffsetSeconds = 5 * 3600 + 30 * 60;

enum class StdoutMode {
  pipe,         // read by the harness
  closed,       // descriptor 1 not open at all
  broken_pipe,  // a pipe whose reading end is already gone
};

inline void PrintTo(StdoutMode mode, std::ostream* os) {
  *os << (mode == StdoutMode::pipe     ? "pipe"
          : mode == StdoutMode::closed ? "closed"
                                       : "broken pipe");
}

// The bridge (QUORVEL_BRIDGE, else the one this build made), and the prefix
// from QUORVEL_BRIDGE_PREFIX.
std::string built_bridge_path();
std::vector<std::string> prefix_from_environment();

// Whether the bridge runs through a command such as Wine.
bool bridge_runs_through_prefix();

// Under Wine, the connections of a bridge killed from outside may live on in
// Wine's server for a while, so its peers see no outage and never reconnect.
// What a restart does to the peers is the same whatever the bridge runs on.
inline constexpr std::string_view kKilledUnderWine =
    "a bridge killed under Wine may keep its connections open";

struct SpawnOptions {
  std::string path = built_bridge_path();
  std::vector<std::string> args = {};  // after argv[0]
  StdoutMode stdout_mode = StdoutMode::pipe;
  std::vector<std::string> preload = {};  // shared libraries for LD_PRELOAD
  std::vector<std::string> env = {};      // extra "NAME=value" entries
  std::vector<std::string> prefix = prefix_from_environment();
  // Written to standard input, which then ends (empty: standard input is
  // /dev/null). For another program of the build, such as quorvel-tap.
  std::string input = {};
};

struct Memory {
  std::int64_t hwm_kib = -1;  // VmHWM: peak resident set since start
  std::int64_t rss_kib = -1;  // VmRSS: resident set now
};

class BridgeProcess {
 public:
  explicit BridgeProcess(SpawnOptions options = {});
  ~BridgeProcess();  // SIGKILL and reap, if still there

  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  // False if it could not even be started (report() says why).
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Everything read so far from standard output and standard error.
  std::string out() const;
  std::string err() const;
  // The complete lines of standard error, without their line feeds.
  std::vector<std::string> err_lines() const;
  // The last lines of both, for a report on a bridge that failed.
  std::string recent_output() const;

  // Reads whatever the pipes hold now.
  void pump();

  // Pumps the pipes until `done` holds or the deadline passes; returns `done`.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds deadline = kDeadline);
  // Waits for both banner lines; false if the process ended first or the
  // deadline passed.
  bool wait_banner(std::chrono::milliseconds deadline = kDeadline);
  // Waits until standard error holds at least `count` complete lines.
  bool wait_err_lines(std::size_t count, std::chrono::milliseconds deadline = kDeadline);
  // Waits for the process to end and returns its wait status; nothing if it
  // is still running at the deadline. Reads the pipes to their end.
  std::optional<int> wait_exit(std::chrono::milliseconds deadline = kDeadline);

  bool running();
  // How the process ended ("exited with status 1", "killed by signal 9
  // (Killed)"), or "running".
  std::string status_text();
  // Its state and what it printed, for a failure message.
  std::string report();

  Memory memory() const;

  // Ends the process: SIGTERM, then SIGKILL if it lingers. Returns how it
  // had ended if it ended by itself before, else "".
  std::string stop();
  // SIGKILL and reap. Safe to call more than once.
  void kill_and_reap();

 private:
  struct Pipe {
    int fd = -1;
    bool ended = true;  // or never open
    std::string text;
  };
  void drain_locked();
  void drainer();
  bool reap(bool block);
  bool pipes_open() const;

  pid_t pid_ = -1;
  bool reaped_ = false;
  bool signalled_ = false;  // ended by the harness, not by itself
  int status_ = 0;
  std::string failure_;  // why it could not be started
  mutable std::mutex mutex_;
  Pipe out_;
  Pipe err_;
  bool stopping_ = false;
  std::thread drainer_;
};

}  // namespace test
