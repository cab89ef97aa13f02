// The one wait of the kit (see wait.hpp). The hook belongs to the thread
// that installed it: a test's other threads (readers of their own) wait
// plainly and never run the layer's loop, which is the installing thread's.
#include "wait.hpp"

#include <cerrno>

namespace test {
namespace {

// Bounds waits by an absolute deadline: without a hook wait_for() sleeps in poll(), and with one
// it alternates a non-blocking poll with a slice of the hook. The readable and writable waits and
// pause_for() go through it, and wait_until_subscribed() uses pause_for() between a probe and its
// questions to the receivers. A hook must be installed on the thread that will wait.
thread_local WaitHook installed;

int poll_once(std::span<pollfd> fds, int timeout_ms) {
  for (;;) {
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    // Only an interrupted poll is retried; another error gives 0, the same as a timeout.
    if (ready >= 0 || errno != EINTR) return ready < 0 ? 0 : ready;
  }
}

int milliseconds_until(Clock::time_point until) {
  // Rounds up: with 0.4 ms left, truncating to 0 would make poll() return before the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

void set_wait_hook(WaitHook hook) {
  installed = std::move(hook);
}

bool has_wait_hook() {
  return static_cast<bool>(installed);
}

int wait_for(std::span<pollfd> fds, Clock::time_point until) {
  for (auto& fd : fds) fd.revents = 0;
  if (!installed) return poll_once(fds, milliseconds_until(until));
  for (;;) {
    // Checked before the deadline, so a descriptor that is already ready counts even if `until`
    // has passed.
    if (!fds.empty())
      if (const int ready = poll_once(fds, 0); ready > 0) return ready;
    if (Clock::now() >= until) return 0;
    installed(kWaitSlice);
  }
}

bool wait_readable(int fd, Clock::time_point until) {
  pollfd p{fd, POLLIN, 0};
  return wait_for({&p, 1}, until) > 0;
}

bool wait_writable(int fd, Clock::time_point until) {
  pollfd p{fd, POLLOUT, 0};
  return wait_for({&p, 1}, until) > 0;
}

void pause_for(std::chrono::milliseconds time) {
  (void)wait_for({}, Clock::now() + time);
}

Joined wait_until_subscribed(const Joining& joining) {
  Joined joined;
  for (std::size_t i = 0; i < joining.receivers; ++i) joined.waiting.push_back(i);
  const auto until = Clock::now() + joining.deadline;
  for (int round = 0; !joined.waiting.empty() && Clock::now() < until; ++round) {
    if (joining.stop) {
      joined.stopped = joining.stop();
      if (!joined.stopped.empty()) return joined;
    }
    joining.probe(round);
    if (joining.pace.count() > 0) pause_for(joining.pace);
    std::vector<std::size_t> still;
    for (std::size_t i : joined.waiting)
      if (!joining.reached(i)) still.push_back(i);
    joined.waiting = std::move(still);
  }
  // Asked once more, so that a reason arising in the last round is not reported as a plain
  // timeout.
  if (joining.stop && !joined.waiting.empty()) joined.stopped = joining.stop();
  return joined;
}

std::string Joined::why() const {
  if (!stopped.empty()) return stopped;
  std::string text = "no probe reached receiver(s)";
  for (std::size_t i : waiting) text.append(1, ' ').append(std::to_string(i));
  return text;
}

}  // namespace test
