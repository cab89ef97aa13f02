// The tap on POSIX systems: write(2) on descriptors 1 and 2 with SIGPIPE
// ignored, SIGINT and SIGTERM caught, standard input watched through the
// layer's loop as an Asio descriptor (one that cannot be watched, a regular
// file or /dev/null, is always readable), and bench's receivers forked
// before the layer is first used, with pipes to them.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tap/platform.hpp"
#include "zmtp/zmtp.hpp"

namespace tap::platform {

namespace {

volatile std::sig_atomic_t* stop_flag = nullptr;

void request_stop(int) {
  if (stop_flag != nullptr) *stop_flag = 1;
}

int fd_of(Channel channel) {
  return static_cast<int>(channel);
}

}  // namespace

void prepare_console() {
  zmtp::ignore_broken_pipes();
}

// Ctrl+C and SIGTERM end the loops at their next look instead of the process
// at once, so that `stats` can write its summary and `pub` its last messages.
void catch_stop(volatile std::sig_atomic_t& flag) {
  stop_flag = &flag;
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int finish(int status) {
  return status;
}

void end_now(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void write_error(std::string_view line) {
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

Written write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      if (errno == EPIPE) return {.ok = false, .reader_gone = true, .error = {}};
      return {.ok = false, .reader_gone = false, .error = std::strerror(errno)};
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

bool out_reader_gone() {
  // The writing end of a pipe whose reader has gone reports an error, a
  // terminal that has hung up a hang-up; a file or /dev/null neither.
  pollfd out{STDOUT_FILENO, 0, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

struct Stdin::State {
  State() : stream(loop_context()) {}
  asio::posix::stream_descriptor stream;
  bool watched = false;
  std::size_t size = 0;
  // Shared with the wait's handler, which runs later when the wait is
  // abandoned: by then this state may be gone.
  std::shared_ptr<bool> readable;
};

Stdin::Stdin() : state_(std::make_unique<State>()) {
  // Asio closes a descriptor it was given; a duplicate leaves descriptor 0 as
  // it is. A regular file, which never blocks, is taken too, and its wait
  // completes at once (with an error that says it cannot be watched).
  const int duplicate = ::dup(STDIN_FILENO);
  if (duplicate < 0) return;
  std::error_code ec;
  state_->stream.assign(duplicate, ec);
  if (ec) {
    ::close(duplicate);
    return;
  }
  state_->watched = true;
}

Stdin::~Stdin() = default;

void Stdin::start(std::size_t size) {
  state_->size = size;
  state_->readable = std::make_shared<bool>(!state_->watched);
  if (!state_->watched) return;
  state_->stream.async_wait(
      asio::posix::stream_descriptor::wait_read,
      [readable = state_->readable](const std::error_code&) { *readable = true; });
}

bool Stdin::done() const {
  return state_->readable && *state_->readable;
}

std::size_t Stdin::take(char* buffer) {
  state_->readable.reset();
  for (;;) {
    const auto got = ::read(STDIN_FILENO, buffer, state_->size);
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
}

void Stdin::abandon() {
  std::error_code ignored;
  state_->stream.cancel(ignored);
  state_->readable.reset();
}

LocalTime local_time(std::time_t when) {
  LocalTime local;
  ::localtime_r(&when, &local.fields);
  local.offset = std::chrono::seconds(local.fields.tm_gmtoff);
  return local;
}

std::uint64_t process_id() {
  return static_cast<std::uint64_t>(::getpid());
}

std::optional<Receiver> start_receiver(std::size_t, const std::string&, const ReceiverBody& body) {
  // Every receiver started so far, whose parent ends a child must not hold.
  static std::vector<int> parent_ends;
  int control[2], report[2];
  if (::pipe(control) != 0) return std::nullopt;
  if (::pipe(report) != 0) {
    ::close(control[0]);
    ::close(control[1]);
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(control[1]);
    ::close(report[0]);
    for (int fd : parent_ends) ::close(fd);
    ::_exit(body(control[0], report[1]));
  }
  ::close(control[0]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(control[1]);
    ::close(report[0]);
    return std::nullopt;
  }
  parent_ends.push_back(control[1]);
  parent_ends.push_back(report[0]);
  return Receiver{.process = pid, .control = control[1], .report = report[0]};
}

std::optional<ReceiverRole> receiver_role() {
  return std::nullopt;  // receivers are forked
}

bool closed_by_writer(Channel control) {
  pollfd sent_all{fd_of(control), POLLIN, 0};
  return ::poll(&sent_all, 1, 0) == 1;
}

void write_all(Channel channel, std::string_view text) {
  while (!text.empty()) {
    const auto written = ::write(fd_of(channel), text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::vector<bool> wait_readable(std::span<const Channel> reports, std::chrono::milliseconds wait) {
  std::vector<pollfd> fds;
  for (const Channel report : reports) fds.push_back({fd_of(report), POLLIN, 0});
  std::vector<bool> ready(reports.size(), false);
  if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) return ready;
  for (std::size_t i = 0; i < fds.size(); ++i) ready[i] = fds[i].revents != 0;
  return ready;
}

std::size_t read_some(Channel channel, char* buffer, std::size_t size) {
  for (;;) {
    const auto got = ::read(fd_of(channel), buffer, size);
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
}

void close_channel(Channel& channel) {
  if (channel != kNoChannel) ::close(fd_of(channel));
  channel = kNoChannel;
}

void reap(Receiver& receiver) {
  close_channel(receiver.control);
  close_channel(receiver.report);
  if (receiver.process > 0) {
    int status = 0;
    ::waitpid(static_cast<pid_t>(receiver.process), &status, 0);
  }
  receiver.process = -1;
}

}  // namespace tap::platform
