// Every wait of the test kit goes through wait_for(): a raw peer's reads and
// writes, the captured standard error, and eventually(). Tests that run the
// messaging library in their own process must keep its event loop turning
// while they wait, so they install a hook that runs the loop for a slice of
// time; the kit then checks its descriptors without blocking and calls the
// hook between checks. Without a hook (a bridge in another process, the
// bench) a wait is a plain poll() bounded by its deadline.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <span>

namespace test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs whatever must progress while a test waits, for about `slice`.
using WaitHook = std::function<void(std::chrono::milliseconds slice)>;

// The longest slice a hook is given before the descriptors are checked again.
inline constexpr std::chrono::milliseconds kWaitSlice = 1ms;

// Installs `hook` for every wait of the calling thread (an empty function
// removes it); other threads wait without it.
void set_wait_hook(WaitHook hook);
bool has_wait_hook();

// Waits until one of `fds` has one of its requested events, or `until`
// passes; returns how many have (their revents are set), 0 at the deadline.
// With no descriptors it only lets the time pass (or runs the hook for it).
int wait_for(std::span<pollfd> fds, Clock::time_point until);

bool wait_readable(int fd, Clock::time_point until);
bool wait_writable(int fd, Clock::time_point until);
inline bool wait_readable(int fd, std::chrono::milliseconds deadline) {
  return wait_readable(fd, Clock::now() + deadline);
}
inline bool wait_writable(int fd, std::chrono::milliseconds deadline) {
  return wait_writable(fd, Clock::now() + deadline);
}

// Lets `time` pass, running the hook meanwhile if one is installed.
void pause_for(std::chrono::milliseconds time);

// Checks `condition` until it holds or the deadline passes; returns whether
// it held. Between checks the hook runs one slice, or 10 ms pass.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = 20s) {
  const auto until = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() > until) return false;
    pause_for(has_wait_hook() ? kWaitSlice : 10ms);
  }
  return true;
}

}  // namespace test
