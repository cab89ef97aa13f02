// The tap's waits. Each runs the messaging layer's loop in slices of at most
// kSlice, so that Ctrl+C (which the loop's own wait does not see) ends it
// promptly. Standard input is watched through the loop as an Asio descriptor;
// one that cannot be watched (a regular file, /dev/null) is always readable.
#include "tap/loop.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "zmtp/process_loop.hpp"

namespace tap {

volatile std::sig_atomic_t stop_requested = 0;

namespace {

void request_stop(int) {
  stop_requested = 1;
}

}  // namespace

// Ctrl+C and SIGTERM end the loops at their next look instead of the process
// at once, so that `stats` can write its summary and `pub` its last messages.
void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void error_line(std::string_view text) {
  std::string line = "quorvel-tap: ";
  line.append(text).append("\n");
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

int fail(std::string_view text) {
  error_line(text);
  return 1;
}

bool run_until(const std::function<bool()>& done, Clock::time_point deadline) {
  for (;;) {
    if (done()) return true;
    if (stop_requested || Clock::now() >= deadline) return false;
    const auto slice_end = std::min(deadline, Clock::now() + kSlice);
    if (zmtp::process_loop().run_until(done, slice_end)) return true;
  }
}

void wake() {
  asio::post(zmtp::process_loop().context(), [] {});
}

void turn() {
  // Handlers already queued, and the system's events of this moment, run
  // before the marker does.
  bool reached = false;
  asio::post(zmtp::process_loop().context(), [&reached] { reached = true; });
  zmtp::process_loop().run_until([&reached] { return reached; });
}

struct LoopInput::Watch {
  Watch() : stream(zmtp::process_loop().context()) {}
  asio::posix::stream_descriptor stream;
};

LoopInput::LoopInput(std::function<bool()> keep_waiting) : keep_waiting_(std::move(keep_waiting)) {
  // Asio closes a descriptor it was given; a duplicate leaves descriptor 0 as
  // it is. A regular file, which never blocks, is taken too, and its wait
  // completes at once (with an error that says it cannot be watched).
  const int duplicate = ::dup(STDIN_FILENO);
  if (duplicate < 0) return;
  auto watch = std::make_unique<Watch>();
  std::error_code ec;
  watch->stream.assign(duplicate, ec);
  if (ec) {
    ::close(duplicate);
    return;
  }
  watch_ = std::move(watch);
}

LoopInput::~LoopInput() = default;

LoopInput::int_type LoopInput::underflow() {
  // What was sent from the input read so far goes out before the wait.
  turn();
  if (watch_) {
    // Shared with the wait's handler, which runs later when the wait is
    // interrupted: the loop must not run on to it, since what it would run
    // meanwhile (a line about the lost peer, say) is no longer wanted.
    auto readable = std::make_shared<bool>(false);
    watch_->stream.async_wait(asio::posix::stream_descriptor::wait_read,
                              [readable](const std::error_code&) { *readable = true; });
    run_until([&] { return *readable || !keep_waiting_(); }, Clock::time_point::max());
    if (!*readable) {
      std::error_code ignored;
      watch_->stream.cancel(ignored);
      return traits_type::eof();
    }
  }
  if (!keep_waiting_()) return traits_type::eof();
  for (;;) {
    const auto got = ::read(STDIN_FILENO, buffer_.data(), buffer_.size());
    if (got < 0 && errno == EINTR) {
      if (stop_requested) return traits_type::eof();
      continue;
    }
    if (got <= 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return traits_type::to_int_type(buffer_[0]);
  }
}

bool Output::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      status_ = errno == EPIPE
                    ? 0
                    : fail(std::string("cannot write standard output: ") + std::strerror(errno));
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool Output::gone() {
  const auto now = Clock::now();
  if (now - last_look_ < kSlice) return false;
  last_look_ = now;
  // The writing end of a pipe whose reader has gone reports an error, a
  // terminal that has hung up a hang-up; a file or /dev/null neither.
  pollfd out{STDOUT_FILENO, 0, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

zmtp::Status connect_waiting(zmtp::Socket& socket, const std::string& address,
                             std::optional<std::chrono::milliseconds> wait) {
  const auto deadline = Clock::now() + wait.value_or(std::chrono::milliseconds(0));
  for (;;) {
    auto connected = socket.connect(address);
    if (connected) return connected;
    // A target that is starting or restarting may refuse, close or answer
    // oddly for a moment: whatever failed is tried again until the deadline.
    if (!wait || stop_requested || Clock::now() >= deadline) return connected;
    run_until([] { return false; }, std::min(deadline, Clock::now() + zmtp::redial_pause()));
    if (stop_requested) return connected;
  }
}

}  // namespace tap
