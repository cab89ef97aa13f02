// quorvel-tap: watches or feeds any ZeroMQ PUB/SUB port through the messaging
// layer's client side. `sub` prints what a PUB port publishes, `stats` counts
// it, `pub` publishes standard input to a SUB port once the port has
// subscribed. Every failure is one line on standard error, "quorvel-tap: ...",
// and an exit status of its own (see tap/options.hpp).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tap/forms.hpp"
#include "tap/options.hpp"
#include "tap/stats.hpp"
#include "zmtp/console.hpp"
#include "zmtp/zmtp.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tap::Options;

// How long a wait may last before the loops look at Ctrl+C again.
constexpr std::chrono::milliseconds kSlice{100};
// The layer's loop runs only inside its calls, and send() only queues: `pub`
// gives the loop a turn after each message and a short run after every
// kBatch of them, so that writes complete and the queue stays short.
constexpr std::uint64_t kBatch = 64;
constexpr std::chrono::milliseconds kBatchRun{1};
// After the last message, how long the loop runs so that what is queued is
// written before the socket closes (closing drops what is still queued).
constexpr std::chrono::milliseconds kLinger{250};

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) {
  stop_requested = 1;
}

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
  return tap::kExitError;
}

std::chrono::milliseconds until(Clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
  return std::max(left, 0ms);
}

// Standard output, written whole per message so that a reader at the other end
// of a pipe sees each message as soon as it came. A reader that has gone away
// (`quorvel-tap sub | head -1`) ends the tap quietly and successfully.
class Output {
 public:
  // False once writing has failed; `status` then says how to exit.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) {
        status_ = errno == EPIPE
                      ? tap::kExitDone
                      : fail(std::string("cannot write standard output: ") + std::strerror(errno));
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }
  int status() const { return status_; }

 private:
  int status_ = tap::kExitDone;
};

zmtp::Result<zmtp::Socket> connected_sub(const Options& options,
                                         const std::vector<std::string>& topics) {
  auto made = zmtp::Socket::make_sub();
  if (!made) return std::move(made).error();
  zmtp::Socket socket = std::move(made).value();
  for (const auto& topic : topics)
    if (auto subscribed = socket.set_option("SUBSCRIBE", topic); !subscribed)
      return std::move(subscribed).error();
  if (auto connected = socket.connect(options.address); !connected)
    return std::move(connected).error();
  return socket;
}

int run_sub(const Options& options) {
  const std::vector<std::string> topics =
      options.topics.empty() ? std::vector<std::string>{""} : options.topics;
  auto socket = connected_sub(options, topics);
  if (!socket) return fail(socket.error().text());

  Output out;
  std::uint64_t received = 0;
  auto last = Clock::now();
  while (!stop_requested) {
    auto wait = kSlice;
    if (options.timeout) {
      const auto deadline = last + *options.timeout;
      if (Clock::now() >= deadline) return tap::kExitTimeout;
      wait = std::min(wait, until(deadline));
    }
    auto msg = socket->receive_for(wait);
    // A lost connection comes out here as its error; the layer has already
    // said so on standard error and dials again, so the tap goes on.
    if (!msg || !*msg) continue;
    last = Clock::now();
    const auto frames = (*msg)->frames();
    const std::string text =
        options.raw ? tap::format_raw(frames) : tap::format_line(frames, options.hex).append("\n");
    if (!out.write(text)) return out.status();
    if (options.count && ++received >= *options.count) return tap::kExitDone;
  }
  return tap::kExitDone;
}

int run_stats(const Options& options) {
  auto socket = connected_sub(options, {""});
  if (!socket) return fail(socket.error().text());

  Output out;
  tap::Stats stats;
  const auto start = Clock::now();
  const auto end = options.seconds ? start + *options.seconds : Clock::time_point::max();
  auto last_tick = start;
  std::int64_t ticks = 0;
  while (!stop_requested && Clock::now() < end) {
    const auto next_tick = start + std::chrono::seconds(ticks + 1);
    auto msg = socket->receive_for(std::min({kSlice, until(next_tick), until(end)}));
    if (msg && *msg) stats.add((*msg)->frames());
    const auto now = Clock::now();
    if (now >= next_tick && now < end) {
      ++ticks;
      const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_tick);
      last_tick = now;
      if (!out.write(stats.tick(std::chrono::seconds(ticks), interval).append("\n")))
        return out.status();
    }
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::min(Clock::now(), end) - start);
  if (!out.write(stats.summary(elapsed).append("\n"))) return out.status();
  return tap::kExitDone;
}

// The next message from standard input, in the form the options name; nothing
// at its end.
class Input {
 public:
  explicit Input(bool raw) : raw_(raw), reader_(std::cin) {}

  zmtp::Result<std::optional<tap::Frames>> next() {
    if (raw_) return reader_.next();
    std::string line;
    if (!std::getline(std::cin, line)) return std::optional<tap::Frames>();
    ++line_number_;
    if (line.ends_with('\r')) line.pop_back();
    auto frames = tap::parse_line(line);
    if (!frames)
      return std::move(frames).error().wrap_plain("line " + std::to_string(line_number_));
    return std::optional<tap::Frames>(std::move(*frames));
  }

 private:
  bool raw_;
  tap::RawReader reader_;
  std::uint64_t line_number_ = 0;
};

int run_pub(const Options& options) {
  auto made = zmtp::Socket::make_pub();
  if (!made) return fail(made.error().text());
  zmtp::Socket socket = std::move(made).value();
  if (auto connected = socket.connect(options.address); !connected)
    return fail(connected.error().text());
  // A message sent before the peer's subscription has arrived reaches no one.
  while (socket.subscribed_peers() == 0) {
    if (stop_requested) return tap::kExitDone;
    zmtp::run_for(kSlice);
  }

  std::ios::sync_with_stdio(false);
  Input input(options.raw);
  const auto start = Clock::now();
  std::uint64_t sent = 0;
  int status = tap::kExitDone;
  while (!stop_requested) {
    auto frames = input.next();
    if (!frames) {
      status = fail(frames.error().text());
      break;
    }
    if (!*frames) break;
    if (options.rate) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(sent / *options.rate));
      while (!stop_requested && Clock::now() < due) zmtp::run_for(std::min(kSlice, until(due)));
    }
    if (auto queued = socket.send(zmtp::Message::from_frames(**frames)); !queued) {
      status = fail(queued.error().text());
      break;
    }
    zmtp::run_for(++sent % kBatch == 0 ? kBatchRun : 0ms);
  }
  zmtp::run_for(kLinger);
  if (auto closed = socket.close(); !closed && status == tap::kExitDone)
    status = fail(closed.error().text());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  zmtp::ignore_broken_pipes();
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  auto invocation = tap::parse_arguments(arguments);
  if (!invocation) {
    error_line(invocation.error().text());
    return tap::kExitUsage;
  }
  switch (invocation->action) {
    case tap::Invocation::Action::help: {
      const std::string text = tap::help_text(invocation->help_for);
      std::fwrite(text.data(), 1, text.size(), stdout);
      return tap::kExitDone;
    }
    case tap::Invocation::Action::version:
      std::puts(tap::version_text().c_str());
      return tap::kExitDone;
    case tap::Invocation::Action::run:
      break;
  }
  catch_stop_signals();
  switch (invocation->options.command) {
    case tap::Command::sub:
      return run_sub(invocation->options);
    case tap::Command::stats:
      return run_stats(invocation->options);
    case tap::Command::pub:
      return run_pub(invocation->options);
  }
  return tap::kExitError;
}
