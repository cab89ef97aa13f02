// The one wait of the kit (see wait.hpp). The hook is kept behind a mutex
// and copied for each wait, so that installing or removing it while another
// thread waits is safe.
#include "wait.hpp"

#include <cerrno>
#include <memory>
#include <mutex>

namespace test {
namespace {

std::mutex hook_mutex;
std::shared_ptr<const WaitHook> installed;

std::shared_ptr<const WaitHook> current_hook() {
  std::lock_guard lock(hook_mutex);
  return installed;
}

int poll_once(std::span<pollfd> fds, int timeout_ms) {
  for (;;) {
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready >= 0 || errno != EINTR) return ready < 0 ? 0 : ready;
  }
}

int milliseconds_until(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

void set_wait_hook(WaitHook hook) {
  auto next = hook ? std::make_shared<const WaitHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(hook_mutex);
  installed = std::move(next);
}

bool has_wait_hook() {
  return current_hook() != nullptr;
}

int wait_for(std::span<pollfd> fds, Clock::time_point until) {
  for (auto& fd : fds) fd.revents = 0;
  const auto hook = current_hook();
  if (!hook) return poll_once(fds, milliseconds_until(until));
  for (;;) {
    if (!fds.empty())
      if (const int ready = poll_once(fds, 0); ready > 0) return ready;
    if (Clock::now() >= until) return 0;
    (*hook)(kWaitSlice);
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

}  // namespace test
