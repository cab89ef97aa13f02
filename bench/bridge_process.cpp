// Starting, watching and ending one bridge process (see bridge_process.hpp).
// The child's standard output and standard error share one pipe: the banner
// lines are looked for in it, and everything else is kept only as the last
// few lines, for the report of a bridge that failed.
#include "bridge_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace bench {

namespace {

constexpr const char* kBanner1 = "Quorvel Router Bridge Active.";
constexpr const char* kBanner2 =
    "Routing Master trades (5567) \u2500\u2500> Slaves (5568) and Dashboard (5569)...";
constexpr std::size_t kKeptLines = 20;  // enough to show why a bridge stopped
constexpr int kPorts[] = {5567, 5568, 5569};
constexpr auto kPortWait = std::chrono::seconds(300);
constexpr int kAttempts = 10;
constexpr auto kRetryPause = std::chrono::seconds(1);

std::string describe_status(int status) {
  std::ostringstream out;
  if (WIFEXITED(status)) {
    out << "exited with status " << WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out << "killed by signal " << WTERMSIG(status) << " (" << strsignal(WTERMSIG(status)) << ")";
  } else {
    out << "ended with wait status " << status;
  }
  return out.str();
}

// The bridge's fixed ports that some process holds, read from the
// kernel's tables rather than by connecting: a probe connection would show
// up in that process's log (it may be another developer's test run).
std::vector<int> ports_in_use() {
  std::vector<int> busy;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // LISTEN, or CLOSE: bound without listening (a test may hold a port
      // that way to see the bridge fail).
      if (state != "0A" && state != "07") continue;
      const int port = std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
      for (int fixed : kPorts)
        if (port == fixed && std::find(busy.begin(), busy.end(), port) == busy.end())
          busy.push_back(port);
    }
  }
  return busy;
}

// Another process on the fixed ports (a test run of the real bridge, say)
// would make ours fail to bind, or worse, take our peers; waits for it to go.
bool wait_for_ports(std::string& error) {
  const auto free_by = std::chrono::steady_clock::now() + kPortWait;
  bool told = false;
  for (auto busy = ports_in_use(); !busy.empty(); busy = ports_in_use()) {
    if (std::chrono::steady_clock::now() > free_by) {
      error = "port " + std::to_string(busy.front()) + " still taken by another process after " +
              std::to_string(kPortWait.count()) + " s";
      return false;
    }
    if (!told) {
      std::fprintf(stderr,
                   "quorvel-bench: port %d is taken by another process; waiting up to %d s\n",
                   busy.front(), static_cast<int>(kPortWait.count()));
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

}  // namespace

std::unique_ptr<BridgeProcess> BridgeProcess::start(const std::string& path,
                                                    std::chrono::milliseconds limit,
                                                    std::string& error) {
  if (access(path.c_str(), X_OK) != 0) {
    error = "cannot execute " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // The ports can be taken between the check and the bridge's bind (other
  // processes start and stop bridges on them); then the bridge exits before
  // its banner and is started again once they are free. A bridge that exits
  // before its banner for another reason is reported after the last attempt.
  for (int attempt = 1;; ++attempt) {
    if (!wait_for_ports(error)) return nullptr;
    error.clear();
    bool exited = false;
    auto bridge = start_once(path, limit, error, exited);
    if (bridge || !exited || attempt == kAttempts) return bridge;
    std::fprintf(stderr, "quorvel-bench: the bridge exited before its banner (%s); trying again\n",
                 error.c_str());
    std::this_thread::sleep_for(kRetryPause);
  }
}

std::unique_ptr<BridgeProcess> BridgeProcess::start_once(const std::string& path,
                                                         std::chrono::milliseconds limit,
                                                         std::string& error, bool& exited) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
    // The bridge must not outlive an interrupted benchmark: it would hold the
    // fixed ports and spoil the next run.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    execv(path.c_str(), argv);
    _exit(127);
  }
  close(fds[1]);
  std::unique_ptr<BridgeProcess> bridge(new BridgeProcess(pid, fds[0]));

  // Read lines until both banners are out, the child's output ends, or the
  // time is up.
  bool seen1 = false;
  bool seen2 = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string buffer;
  while (!(seen1 && seen2)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      error = "no banner within " + std::to_string(limit.count()) + " ms";
      break;
    }
    pollfd pfd{bridge->out_fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(bridge->out_fd_, chunk, sizeof chunk);
    if (n <= 0) {
      error = "output ended before the banner";
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = buffer.find('\n')) != std::string::npos;) {
      std::string line = buffer.substr(0, eol);
      buffer.erase(0, eol + 1);
      if (line == kBanner1) seen1 = true;
      if (line == kBanner2 && seen1) seen2 = true;
      bridge->note_line(std::move(line));
    }
  }
  bridge->partial_ = buffer;
  bridge->drainer_ = std::thread([b = bridge.get()] { b->drain(); });
  if (!(seen1 && seen2)) {
    // Output that ended means the process is ending; give it a moment, so
    // that its exit status can be told.
    const auto reap_by = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!bridge->reap(WNOHANG) && std::chrono::steady_clock::now() < reap_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    exited = bridge->reaped_;
    const std::string why = bridge->stop();
    if (!why.empty()) error += " (" + why + ")";
    const std::string output = bridge->recent_output();
    if (!output.empty()) error += "; output: " + output;
    return nullptr;
  }
  return bridge;
}

BridgeProcess::~BridgeProcess() {
  stop();
}

void BridgeProcess::note_line(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
  if (lines_.size() > kKeptLines) lines_.pop_front();
}

void BridgeProcess::drain() {
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial_.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = partial_.find('\n')) != std::string::npos;) {
      note_line(partial_.substr(0, eol));
      partial_.erase(0, eol + 1);
    }
  }
  close(out_fd_);
}

bool BridgeProcess::reap(int options) {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    status_ = status;
  }
  return reaped_;
}

std::string BridgeProcess::death() {
  if (!reap(WNOHANG)) return {};
  return describe_status(status_);
}

std::string BridgeProcess::stop() {
  std::string before;
  if (!stopping_) {
    stopping_ = true;
    if (reap(WNOHANG)) {
      before = describe_status(status_);
    } else {
      kill(pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!reap(WNOHANG) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!reaped_) {
        kill(pid_, SIGKILL);
        reap(0);
      }
    }
  }
  if (drainer_.joinable()) drainer_.join();
  return before;
}

std::string BridgeProcess::recent_output() {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& line : lines_) {
    if (!out.empty()) out += " | ";
    out += line;
  }
  return out;
}

Memory BridgeProcess::memory() const {
  Memory m;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  while (status >> key) {
    std::int64_t value = 0;
    if (key == "VmHWM:" && status >> value) m.hwm_kib = value;
    if (key == "VmRSS:" && status >> value) m.rss_kib = value;
    status.ignore(1 << 20, '\n');
  }
  return m;
}

}  // namespace bench
