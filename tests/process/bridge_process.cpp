// Spawning and watching the bridge binary. The child is made with fork and
// exec rather than posix_spawn because it must die with the test process
// (PR_SET_PDEATHSIG), so that a crashed or timed-out test never leaves a bridge
// holding the fixed ports. Between fork and exec the child calls only
// async-signal-safe functions: the test process has ZeroMQ's threads running.
#include "bridge_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern char** environ;

namespace quorvel::test {
namespace {

void close_from(int first) {
  if (::close_range(first, ~0U, 0) == 0) return;
  for (int fd = first; fd < 4096; ++fd) ::close(fd);
}

// Reads what one non-blocking pipe holds; closes it at end of file.
void drain(int& fd, std::string& into) {
  char buf[4096];
  while (fd >= 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      ::close(fd);
      fd = -1;
    } else if (errno == EINTR) {
      continue;
    } else {
      return;  // EAGAIN: nothing more for now
    }
  }
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + ::strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace

BridgeProcess::BridgeProcess(SpawnOptions options) {
  // Everything the child needs is built before fork.
  std::vector<std::string> argv_s = BridgeCommand();
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());

  std::vector<std::string> env_s;
  std::string asan_options = "ASAN_OPTIONS=";
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("TZ=") || entry.starts_with("LD_PRELOAD=")) continue;
    if (entry.starts_with("ASAN_OPTIONS=")) {
      asan_options = std::string(entry) + ":";
      continue;
    }
    env_s.emplace_back(entry);
  }
  env_s.push_back("TZ=" + std::string(kZone));
  if (!options.preload.empty()) {
    std::string preload = "LD_PRELOAD=";
    for (std::size_t i = 0; i < options.preload.size(); ++i) {
      preload += (i ? ":" : "") + options.preload[i];
    }
    env_s.push_back(preload);
    // Under AddressSanitizer the runtime insists on being loaded first; a
    // preloaded library comes before it, which is harmless for these shims.
    asan_options += "verify_asan_link_order=0";
  }
  if (asan_options.back() == ':') asan_options.pop_back();
  if (asan_options != "ASAN_OPTIONS=") env_s.push_back(asan_options);
  env_s.insert(env_s.end(), options.env.begin(), options.env.end());

  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (options.stdout_mode != StdoutMode::closed && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  if (options.stdout_mode == StdoutMode::broken_pipe) {
    // Nobody will ever read: the bridge's write gets EPIPE (and SIGPIPE).
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // The test process may ignore SIGPIPE or block signals; the bridge must
    // start with the defaults it would get from a shell.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::dup2(null_fd, 0);
    if (options.stdout_mode == StdoutMode::closed) {
      ::close(1);
    } else {
      ::dup2(out_pipe[1], 1);
    }
    ::dup2(err_pipe[1], 2);
    close_from(3);  // sockets and pipes of the test are not the bridge's
    ::execve(argv[0], argv.data(), envp.data());
    static const char msg[] = "exec of the bridge failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }

  if (null_fd >= 0) ::close(null_fd);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return;
  }
  pid_ = pid;
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  for (int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
}

BridgeProcess::~BridgeProcess() {
  kill_and_reap();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

std::vector<std::string> BridgeProcess::err_lines() const {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = err_.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(err_.substr(start, nl - start));
  }
  return lines;
}

void BridgeProcess::pump(std::chrono::milliseconds wait) {
  pollfd fds[2];
  nfds_t n = 0;
  for (int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
  }
  if (n == 0) return;
  ::poll(fds, n, static_cast<int>(wait.count()));
  drain(out_fd_, out_);
  drain(err_fd_, err_);
}

bool BridgeProcess::wait_until(const std::function<bool()>& done, Clock::duration deadline) {
  auto end = Clock::now() + deadline;
  pump();
  while (!done()) {
    if (Clock::now() >= end) return false;
    // With both pipes at end of file there is nothing to poll on.
    if (out_fd_ < 0 && err_fd_ < 0) {
      reap(false);
      ::poll(nullptr, 0, 20);
    } else {
      pump(std::chrono::milliseconds{20});
    }
  }
  return true;
}

::testing::AssertionResult BridgeProcess::wait_banner(Clock::duration deadline) {
  bool got = wait_until([&] { return out_.size() >= kBanner.size() || !running(); }, deadline);
  if (!got) {
    return ::testing::AssertionFailure()
           << "no banner in time; stdout: \"" << out_ << "\", stderr: \"" << err_ << "\"";
  }
  if (!running()) {
    return ::testing::AssertionFailure()
           << "the bridge ended (" << describe(status_) << ") before its banner; stdout: \"" << out_
           << "\", stderr: \"" << err_ << "\"";
  }
  return ::testing::AssertionSuccess();
}

bool BridgeProcess::wait_err_lines(std::size_t count, Clock::duration deadline) {
  return wait_until([&] { return err_lines().size() >= count; }, deadline);
}

std::optional<int> BridgeProcess::wait_exit(Clock::duration deadline) {
  if (!wait_until([&] { return reap(false); }, deadline)) return std::nullopt;
  // The writer is gone, so the pipes hold their last bytes and then end.
  auto end = Clock::now() + std::chrono::seconds{5};
  while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < end) {
    pump(std::chrono::milliseconds{20});
  }
  return status_;
}

bool BridgeProcess::running() {
  return pid_ > 0 && !reap(false);
}

std::string BridgeProcess::status_text() {
  return running() ? "running" : describe(status_);
}

bool BridgeProcess::reap(bool block) {
  if (pid_ <= 0 || reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    status_ = status;
  }
  return reaped_;
}

void BridgeProcess::kill_and_reap() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  reap(true);
}

::testing::AssertionResult ParseLogLine(std::string_view line, std::string& message) {
  // "YYYY/MM/DD HH:MM:SS " with every field at a fixed place.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  bool shaped = line.size() >= kShape.size();
  for (std::size_t i = 0; shaped && i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    shaped = kShape[i] == 'd' ? digit : line[i] == kShape[i];
  }
  if (!shaped) {
    return ::testing::AssertionFailure()
           << "\"" << line << "\" is not \"YYYY/MM/DD HH:MM:SS message\"";
  }
  auto field = [&](std::size_t at, std::size_t len) {
    int value = 0;
    for (std::size_t i = at; i < at + len; ++i) value = value * 10 + (line[i] - '0');
    return value;
  };
  std::tm stamp{};
  stamp.tm_year = field(0, 4) - 1900;
  stamp.tm_mon = field(5, 2) - 1;
  stamp.tm_mday = field(8, 2);
  stamp.tm_hour = field(11, 2);
  stamp.tm_min = field(14, 2);
  stamp.tm_sec = field(17, 2);
  bool in_range = stamp.tm_mon >= 0 && stamp.tm_mon <= 11 && stamp.tm_mday >= 1 &&
                  stamp.tm_mday <= 31 && stamp.tm_hour <= 23 && stamp.tm_min <= 59 &&
                  stamp.tm_sec <= 60;
  // The stamp read as if it were UTC, against the zone's wall clock now.
  long printed = static_cast<long>(::timegm(&stamp));
  long local_now = static_cast<long>(std::time(nullptr)) + kZoneOffsetSeconds;
  if (!in_range || printed < local_now - 300 || printed > local_now + 60) {
    return ::testing::AssertionFailure()
           << "\"" << line << "\" is not stamped with the local time of " << kZone;
  }
  message = std::string(line.substr(kShape.size()));
  return ::testing::AssertionSuccess();
}

std::string BridgePath() {
  return QUORVEL_BRIDGE_PATH;
}
std::vector<std::string> BridgeCommand() {
  std::vector<std::string> words;
  if (const char* command = std::getenv("QUORVEL_BRIDGE_COMMAND")) {
    std::string_view rest(command);
    while (!rest.empty()) {
      const auto end = std::min(rest.find(' '), rest.size());
      if (end > 0) words.emplace_back(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  if (words.empty()) words.push_back(BridgePath());
  return words;
}
bool BridgeRunsThroughCommand() {
  const char* command = std::getenv("QUORVEL_BRIDGE_COMMAND");
  return command != nullptr && *command != '\0';
}
std::string BindLogShimPath() {
  return QUORVEL_BIND_LOG_SHIM;
}
std::string GetrandomShimPath() {
  return QUORVEL_GETRANDOM_SHIM;
}

}  // namespace quorvel::test
