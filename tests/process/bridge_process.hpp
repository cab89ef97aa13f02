// The real quorvel-bridge binary as a child process of a test: spawned with its
// standard output and error on pipes (or with standard output closed or
// broken), read without blocking, and always killed and reaped when the test
// ends, whatever its assertions did. Also the checks of the bridge's log line
// format, which every test that reads standard error shares.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::test {

using Clock = std::chrono::steady_clock;

// Every wait in these tests is on a condition; the deadline only bounds a
// failure, so it is generous enough for a loaded two-core machine running the
// sanitizer build.
inline constexpr std::chrono::seconds kDeadline{30};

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
  pipe,         // read by the test
  closed,       // descriptor 1 not open at all
  broken_pipe,  // a pipe whose reading end is already gone
};

inline void PrintTo(StdoutMode mode, std::ostream* os) {
  *os << (mode == StdoutMode::pipe     ? "pipe"
          : mode == StdoutMode::closed ? "closed"
                                       : "broken pipe");
}

struct SpawnOptions {
  std::vector<std::string> args = {};  // after argv[0]
  StdoutMode stdout_mode = StdoutMode::pipe;
  std::vector<std::string> preload = {};  // shared libraries for LD_PRELOAD
  std::vector<std::string> env = {};      // extra "NAME=value" entries
};

class BridgeProcess {
 public:
  explicit BridgeProcess(SpawnOptions options = {});
  ~BridgeProcess();  // SIGKILL and reap, if still there

  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Everything read so far from standard output and standard error.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // The complete lines of standard error, without their line feeds.
  std::vector<std::string> err_lines() const;

  // Reads whatever the pipes hold, waiting at most `wait` for the first bytes.
  void pump(std::chrono::milliseconds wait = std::chrono::milliseconds{0});

  // Pumps the pipes until `done` holds or the deadline passes; returns `done`.
  bool wait_until(const std::function<bool()>& done, Clock::duration deadline = kDeadline);

  // Waits for both banner lines, or for the process to end. The result tells
  // which, with what was printed.
  ::testing::AssertionResult wait_banner(Clock::duration deadline = kDeadline);

  // Waits until standard error holds at least `count` complete lines.
  bool wait_err_lines(std::size_t count, Clock::duration deadline = kDeadline);

  // Waits for the process to end and returns its wait status; nothing if it
  // is still running at the deadline. Reads the pipes to their end.
  std::optional<int> wait_exit(Clock::duration deadline = kDeadline);

  bool running();
  // How the process ended, or "running".
  std::string status_text();

  // SIGKILL and reap. Safe to call more than once.
  void kill_and_reap();

 private:
  bool reap(bool block);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

// The bridge's log line: "YYYY/MM/DD HH:MM:SS message", stamped with the
// current local time of kZone. On success `message` holds the rest of the line.
::testing::AssertionResult ParseLogLine(std::string_view line, std::string& message);

// The binary under test and the preload libraries, as the build placed them.
std::string BridgePath();
// The command that starts the bridge: the binary, or the words of
// QUORVEL_BRIDGE_COMMAND when set (absolute paths split at spaces, e.g.
// "/usr/bin/wine /abs/quorvel-bridge.exe" to run the Windows build).
std::vector<std::string> BridgeCommand();
// Whether the bridge is started through QUORVEL_BRIDGE_COMMAND: preloaded
// libraries then cannot reach it.
bool BridgeRunsThroughCommand();
std::string BindLogShimPath();
std::string GetrandomShimPath();

}  // namespace quorvel::test
