// Every wait of the test kit goes through wait_for(): a raw peer's reads and
// writes, the captured standard error, and eventually(). Tests that run the
// messaging library in their own process must keep its event loop turning
// while they wait, so they install a hook that runs the loop for a slice of
// time; the kit then checks its descriptors without blocking and calls the
// hook between checks. Without a hook (a bridge in another process, the
// bench) a wait is a plain poll() bounded by its deadline.
//
// The slow joiner has one wait of its own here too, wait_until_subscribed(),
// which every test and the bench use to know a subscriber is being served.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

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

// A subscriber's subscription reaches its publisher (an endpoint, the
// bridge, a master) some time after it has connected, and nothing on the wire
// says when; until then what is published passes it by. So probes are
// published, one a round, until one has reached every receiver: from then on
// each is subscribed. This is the one such wait; what a probe is, and how a
// receiver is asked, is the caller's.
struct Joining {
  std::size_t receivers = 0;
  // Publishes one probe; `round` counts from 0.
  std::function<void(int round)> probe;
  // Whether a probe has reached receiver `i` yet (it may read what came, or
  // wait a little for it). Asked only until it has said yes.
  std::function<bool(std::size_t i)> reached;
  // A reason to give up at once (a bridge that ended, a stray message), or
  // empty; asked before every round.
  std::function<std::string()> stop = {};
  // Time let pass (with the hook) after each probe, before the receivers are
  // asked.
  std::chrono::milliseconds pace{0};
  std::chrono::milliseconds deadline{30'000};
};

struct Joined {
  std::string stopped;               // what stop() said, if it stopped the wait
  std::vector<std::size_t> waiting;  // the receivers no probe reached in time
  explicit operator bool() const { return stopped.empty() && waiting.empty(); }
  // Why the wait failed, for a failure message: the reason, or
  // "no probe reached receiver(s) 0 2".
  std::string why() const;
};

Joined wait_until_subscribed(const Joining& joining);

}  // namespace test
