// Spawning and watching a bridge (see bridge_process.hpp). The child is made
// with fork and exec rather than posix_spawn because it must die with its
// parent (PR_SET_PDEATHSIG), so that a crashed or interrupted test never
// leaves a bridge holding the fixed ports. Between fork and exec the child
// calls only async-signal-safe functions: the parent has ZeroMQ's threads
// running. The drainer thread is not a test's wait and never runs the wait
// hook; the waits of a test go through wait_for() like every other.
#include "bridge_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

extern char** environ;

namespace test {
namespace {

void close_from(int first) {
  if (::close_range(first, ~0U, 0) == 0) return;
  for (int fd = first; fd < 4096; ++fd) ::close(fd);
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           ::strsignal(WTERMSIG(status)) + ")";
  return "ended with wait status " + std::to_string(status);
}

// `program` as exec needs it: a name without a slash is looked up in PATH
// here, before fork, where it is safe to allocate.
std::string resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

std::vector<std::string> last_lines(const std::string& text, std::size_t count) {
  std::deque<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
    if (lines.size() > count) lines.pop_front();
  }
  return {lines.begin(), lines.end()};
}

}  // namespace

std::string built_bridge_path() {
  if (const char* chosen = std::getenv("QUORVEL_BRIDGE"); chosen && *chosen) return chosen;
#ifdef QUORVEL_BRIDGE_PATH
  return QUORVEL_BRIDGE_PATH;
#else
  return "quorvel-bridge";
#endif
}

std::vector<std::string> prefix_from_environment() {
  std::vector<std::string> words;
  const char* prefix = std::getenv("QUORVEL_BRIDGE_PREFIX");
  std::stringstream in(prefix ? prefix : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool bridge_runs_through_prefix() {
  return !prefix_from_environment().empty();
}

BridgeProcess::BridgeProcess(SpawnOptions options) {
  // Everything the child needs is built before fork.
  std::vector<std::string> argv_s = options.prefix;
  argv_s.push_back(options.path);
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  argv_s[0] = resolve(argv_s[0]);
  if (::access(argv_s[0].c_str(), X_OK) != 0) {
    failure_ = "cannot execute " + argv_s[0] + ": " + std::strerror(errno);
    return;
  }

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
    for (std::size_t i = 0; i < options.preload.size(); ++i)
      preload += (i ? ":" : "") + options.preload[i];
    env_s.push_back(preload);
    // Under AddressSanitizer the runtime insists on being loaded first; a
    // preloaded library comes before it, which is harmless for the shims.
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
  if ((options.stdout_mode != StdoutMode::closed && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    failure_ = std::string("pipe: ") + std::strerror(errno);
    for (int fd : {out_pipe[0], out_pipe[1]})
      if (fd >= 0) ::close(fd);
    return;
  }
  if (options.stdout_mode == StdoutMode::broken_pipe) {
    // Nobody will ever read: the bridge's write gets EPIPE (and SIGPIPE).
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  // The input goes into its pipe before the child exists, so writing can
  // neither wait for the child nor meet a reader that is already gone. Small
  // inputs only: the pipe must hold them whole.
  int in_pipe[2] = {-1, -1};
  if (!options.input.empty()) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
      failure_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    std::string_view rest = options.input;
    while (!rest.empty()) {
      const ssize_t n = ::write(in_pipe[1], rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure_ = std::string("writing the input: ") + std::strerror(errno);
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in_pipe[1]);
  }
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // The parent may ignore SIGPIPE or block signals; the bridge must start
    // with the defaults it would get from a shell.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::dup2(in_pipe[0] >= 0 ? in_pipe[0] : null_fd, 0);
    if (options.stdout_mode == StdoutMode::closed) {
      ::close(1);
    } else {
      ::dup2(out_pipe[1], 1);
    }
    ::dup2(err_pipe[1], 2);
    close_from(3);  // sockets and pipes of the parent are not the bridge's
    ::execve(argv[0], argv.data(), envp.data());
    static const char msg[] = "exec of the bridge failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }

  if (null_fd >= 0) ::close(null_fd);
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_.fd = out_pipe[0];
  out_.ended = out_.fd < 0;
  err_.fd = err_pipe[0];
  err_.ended = false;
  if (pid < 0) {
    failure_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  pid_ = pid;
  for (int fd : {out_.fd, err_.fd})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  drainer_ = std::thread([this] { drainer(); });
}

BridgeProcess::~BridgeProcess() {
  kill_and_reap();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (drainer_.joinable()) drainer_.join();
  for (int fd : {out_.fd, err_.fd})
    if (fd >= 0) ::close(fd);
}

void BridgeProcess::drain_locked() {
  for (Pipe* pipe : {&out_, &err_}) {
    char buffer[4096];
    while (!pipe->ended) {
      const ssize_t n = ::read(pipe->fd, buffer, sizeof buffer);
      if (n > 0) {
        pipe->text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        pipe->ended = true;
      } else if (errno != EINTR) {
        break;  // EAGAIN: nothing more for now
      }
    }
  }
}

// Reads the pipes as the bridge writes them, until both end or the harness
// goes (a helper of a prefix, such as Wine's server, may keep them open).
void BridgeProcess::drainer() {
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (const Pipe* pipe : {&out_, &err_})
        if (!pipe->ended) fds[n++] = pollfd{pipe->fd, POLLIN, 0};
    }
    if (n == 0) return;
    ::poll(fds, n, 100);
    std::lock_guard lock(mutex_);
    drain_locked();
  }
}

bool BridgeProcess::pipes_open() const {
  std::lock_guard lock(mutex_);
  return !out_.ended || !err_.ended;
}

std::string BridgeProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_.text;
}

std::string BridgeProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_.text;
}

std::vector<std::string> BridgeProcess::err_lines() const {
  const std::string text = err();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

std::string BridgeProcess::recent_output() const {
  constexpr std::size_t kLines = 10;  // of each: enough to show why a bridge stopped
  std::string joined;
  for (const auto& text : {out(), err()})
    for (const auto& line : last_lines(text, kLines))
      joined += (joined.empty() ? "" : " | ") + line;
  return joined;
}

void BridgeProcess::pump() {
  std::lock_guard lock(mutex_);
  drain_locked();
}

bool BridgeProcess::wait_until(const std::function<bool()>& done,
                               std::chrono::milliseconds deadline) {
  return eventually(
      [&] {
        pump();
        return done();
      },
      deadline);
}

bool BridgeProcess::wait_banner(std::chrono::milliseconds deadline) {
  auto shown = [&] { return out().find(kBanner) != std::string::npos; };
  return wait_until([&] { return shown() || !running(); }, deadline) && shown();
}

bool BridgeProcess::wait_err_lines(std::size_t count, std::chrono::milliseconds deadline) {
  return wait_until([&] { return err_lines().size() >= count; }, deadline);
}

std::optional<int> BridgeProcess::wait_exit(std::chrono::milliseconds deadline) {
  if (!started() || !wait_until([&] { return reap(false); }, deadline)) return std::nullopt;
  // The writer is gone, so the pipes hold their last bytes and then end.
  (void)wait_until([&] { return !pipes_open(); }, 5s);
  return status_;
}

bool BridgeProcess::running() {
  return started() && !reap(false);
}

std::string BridgeProcess::status_text() {
  if (!started()) return "not started: " + failure_;
  return running() ? "running" : describe(status_);
}

std::string BridgeProcess::report() {
  pump();
  return "the bridge " + status_text() + "; stdout: \"" + out() + "\"; stderr: \"" + err() + "\"";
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

std::string BridgeProcess::stop() {
  if (!started() || signalled_) return {};
  if (reap(false)) return describe(status_);
  signalled_ = true;
  ::kill(pid_, SIGTERM);
  if (!eventually([&] { return reap(false); }, 5s)) kill_and_reap();
  return {};
}

void BridgeProcess::kill_and_reap() {
  if (pid_ <= 0 || reaped_) return;
  signalled_ = true;
  ::kill(pid_, SIGKILL);
  reap(true);
}

}  // namespace test
