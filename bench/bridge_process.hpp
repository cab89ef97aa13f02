// One bridge process under test, ours or the baseline: started from its path,
// announced by its two banner lines on standard output, watched while a
// workload runs (is it still alive, how much memory does it hold), then ended
// with SIGTERM (SIGKILL if it lingers) and reaped. Its standard output and
// standard error are read all along so that it never blocks on a full pipe;
// the last lines are kept to explain a failure.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace bench {

struct Memory {
  std::int64_t hwm_kib = -1;  // VmHWM: peak resident set since start
  std::int64_t rss_kib = -1;  // VmRSS: resident set now
};

class BridgeProcess {
 public:
  // Starts `path` and waits (at most `limit`) for both banner lines. While
  // another process listens on 5567-5569 it waits (up to 5 minutes) first.
  // On failure returns nothing and says why in `error`.
  static std::unique_ptr<BridgeProcess> start(const std::string& path,
                                              std::chrono::milliseconds limit, std::string& error);
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Empty while it runs; otherwise how it ended ("exited with status 1",
  // "killed by signal 11 (Segmentation fault)").
  std::string death();
  Memory memory() const;
  // Ends the process. Returns how it had ended if it died by itself before.
  std::string stop();
  std::string recent_output();

 private:
  BridgeProcess(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  static std::unique_ptr<BridgeProcess> start_once(const std::string& path,
                                                   std::chrono::milliseconds limit,
                                                   std::string& error, bool& exited);
  void drain();
  void note_line(std::string line);
  bool reap(int options);

  pid_t pid_;
  int out_fd_;
  std::thread drainer_;
  std::mutex mutex_;
  std::deque<std::string> lines_;
  std::string partial_;
  bool reaped_ = false;
  bool stopping_ = false;
  int status_ = 0;
};

}  // namespace bench
