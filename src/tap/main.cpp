// quorvel-tap: watches or feeds any ZeroMQ PUB/SUB port through the messaging
// layer's client side. `sub` prints what a PUB port publishes, `stats` counts
// it, `pub` publishes standard input to a SUB port once the port has
// subscribed, `bench` measures a running bridge (bench.cpp). Every failure is
// one line on standard error, "quorvel-tap: ...", and an exit status of its
// own (see tap/options.hpp).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <istream>
#include <string>
#include <vector>

#include "tap/bench.hpp"
#include "tap/forms.hpp"
#include "tap/loop.hpp"
#include "tap/options.hpp"
#include "tap/platform.hpp"
#include "tap/stats.hpp"
#include "zmtp/zmtp.hpp"

namespace {

using namespace std::chrono_literals;
using tap::Clock;
using tap::fail;
using tap::Options;
using tap::stop_requested;

// pub reads no further while this much is sent and not yet written, so that
// its memory stays bounded by it and one message, and it never queues so much
// that its own publisher would cut off a peer that is only slower than the
// input (32 MiB left unwritten).
constexpr std::size_t kUnsentBound = 4 * 1024 * 1024;
// How long pub waits for a peer to take any of it before it gives up.
constexpr std::chrono::seconds kDrainStall{10};

std::chrono::milliseconds until(Clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
  return std::max(left, 0ms);
}

// The moment a message came, for --timestamps.
std::string receive_time() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto local = tap::platform::local_time(seconds);
  const auto fraction = std::chrono::duration_cast<std::chrono::microseconds>(
      now - std::chrono::system_clock::from_time_t(seconds));
  return tap::format_time(local.fields, fraction, local.offset);
}

zmtp::Result<zmtp::Socket> connected_sub(const Options& options,
                                         const std::vector<std::string>& topics) {
  auto made = zmtp::Socket::make_sub();
  if (!made) return std::move(made).error();
  zmtp::Socket socket = std::move(made).value();
  // The layer keeps a message whole before handing it over: bounded here,
  // so that a server sending without end cannot grow the tap without end.
  if (auto bounded = socket.set_option("MAXMSGSIZE", static_cast<std::int64_t>(options.max_size));
      !bounded)
    return std::move(bounded).error();
  for (const auto& topic : topics)
    if (auto subscribed = socket.set_option("SUBSCRIBE", topic); !subscribed)
      return std::move(subscribed).error();
  if (auto connected = tap::connect_waiting(socket, options.address, options.wait); !connected)
    return std::move(connected).error();
  return socket;
}

// What a subscriber does with the next thing receive gave it: a message to
// use, nothing (time is up, or a lost connection the layer dials again), or
// the end of the run with this status, its line written.
struct Received {
  std::optional<zmtp::Message> message;
  std::optional<int> end;
};

Received take(zmtp::Result<std::optional<zmtp::Message>> got, const Options& options) {
  if (!got) {
    // A message past the bound: the layer has cut the connection.
    if (got.error().kind() == zmtp::Error::Kind::limit)
      return {std::nullopt, fail("gave up on " + zmtp::quote(options.address) + ": " +
                                 got.error().text() + " (--max-size raises the bound)")};
    // Any other loss: the layer says so on standard error and dials again.
    return {};
  }
  if (!*got) return {};
  if ((*got)->size() > tap::kMaxRawFrames) {
    return {std::nullopt, fail("gave up on " + zmtp::quote(options.address) + ": a message of " +
                               std::to_string((*got)->size()) + " frames (at most " +
                               std::to_string(tap::kMaxRawFrames) + ")")};
  }
  return {std::move(*got), std::nullopt};
}

int run_sub(const Options& options) {
  const std::vector<std::string> topics =
      options.topics.empty() ? std::vector<std::string>{""} : options.topics;
  auto socket = connected_sub(options, topics);
  if (!socket) return fail(socket.error().text());

  tap::Output out;
  std::uint64_t received = 0;
  auto last = Clock::now();
  while (!stop_requested) {
    if (out.gone()) return out.status();
    auto wait = tap::kSlice;
    if (options.timeout) {
      const auto deadline = last + *options.timeout;
      if (Clock::now() >= deadline) return tap::kExitTimeout;
      wait = std::min(wait, until(deadline));
    }
    auto next = take(socket->receive_for(wait), options);
    if (next.end) return *next.end;
    if (!next.message) continue;
    last = Clock::now();
    const auto frames = next.message->frames();
    std::string text;
    if (options.raw) {
      text = tap::format_raw(frames);
    } else if (options.json) {
      std::optional<std::string> time;
      if (options.timestamps) time = receive_time();
      text = tap::format_json(frames, time).append("\n");
    } else {
      if (options.timestamps) text = receive_time().append(" ");
      text.append(tap::format_line(frames, options.hex)).append("\n");
    }
    if (!out.write(text)) return out.status();
    if (options.count && ++received >= *options.count) return tap::kExitDone;
  }
  return tap::kExitDone;
}

int run_stats(const Options& options) {
  auto socket = connected_sub(options, {""});
  if (!socket) return fail(socket.error().text());

  tap::Output out;
  tap::Stats stats;
  const auto line = [&](std::chrono::milliseconds elapsed, std::chrono::milliseconds interval,
                        bool last) {
    return (options.json ? stats.tick_json(elapsed, interval) : stats.tick(elapsed, interval, last))
        .append("\n");
  };
  const auto start = Clock::now();
  const auto end = options.seconds ? start + *options.seconds : Clock::time_point::max();
  auto last_tick = start;
  std::int64_t ticks = 0;
  while (!stop_requested && Clock::now() < end) {
    if (out.gone()) return out.status();
    const auto next_tick = start + std::chrono::seconds(ticks + 1);
    auto next =
        take(socket->receive_for(std::min({tap::kSlice, until(next_tick), until(end)})), options);
    if (next.end) return *next.end;
    if (next.message) stats.add(next.message->frames());
    const auto now = Clock::now();
    if (now >= next_tick && now < end) {
      ++ticks;
      const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_tick);
      last_tick = now;
      if (!out.write(line(std::chrono::seconds(ticks), interval, false))) return out.status();
    }
  }
  const auto stopped = std::min(Clock::now(), end);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(stopped - start);
  // The part of a second since the last tick has a line of its own too.
  const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(stopped - last_tick);
  if (rest >= 1ms && !out.write(line(elapsed, rest, true))) return out.status();
  const std::string summary = options.json ? stats.summary_json(elapsed) : stats.summary(elapsed);
  if (!out.write(summary + "\n")) return out.status();
  return tap::kExitDone;
}

// The next message from standard input, in the form the options name; nothing
// at its end.
class Input {
 public:
  Input(std::istream& in, const Options& options)
      : raw_(options.raw), max_size_(options.max_size), in_(in), reader_(in, options.max_size) {}

  zmtp::Result<std::optional<tap::Frames>> next() {
    if (raw_) return reader_.next();
    std::string line;
    const auto read = tap::read_line(in_, line, tap::kLineBytesPerMessageByte * max_size_);
    if (read == tap::LineRead::end) return std::optional<tap::Frames>();
    ++line_number_;
    const std::string where = "line " + std::to_string(line_number_);
    if (read == tap::LineRead::too_long) {
      return zmtp::Error(zmtp::Error::Kind::failure,
                         where + ": longer than " +
                             std::to_string(tap::kLineBytesPerMessageByte * max_size_) +
                             " bytes (3 times --max-size)");
    }
    if (line.ends_with('\r')) line.pop_back();
    auto frames = tap::parse_line(line);
    if (!frames) return std::move(frames).error().wrap_plain(where);
    if (frames->size() > tap::kMaxRawFrames) {
      return zmtp::Error(zmtp::Error::Kind::failure,
                         where + ": a message of " + std::to_string(frames->size()) +
                             " frames (at most " + std::to_string(tap::kMaxRawFrames) + ")");
    }
    if (tap::content_bytes(*frames) > max_size_) {
      return zmtp::Error(zmtp::Error::Kind::failure, where + ": a message of more than " +
                                                         std::to_string(max_size_) +
                                                         " bytes (--max-size raises the bound)");
    }
    return std::optional<tap::Frames>(std::move(*frames));
  }

 private:
  bool raw_;
  std::uint64_t max_size_;
  std::istream& in_;
  tap::RawReader reader_;
  std::uint64_t line_number_ = 0;
};

int run_pub(const Options& options) {
  auto made = zmtp::Socket::make_pub();
  if (!made) return fail(made.error().text());
  zmtp::Socket socket = std::move(made).value();
  if (auto connected = tap::connect_waiting(socket, options.address, options.wait); !connected)
    return fail(connected.error().text());

  std::uint64_t sent = 0;
  const auto lost = [&] { return socket.lost_connection().has_value(); };
  const auto lost_line = [&] {
    return fail("lost the connection to " + zmtp::quote(options.address) + " after " +
                std::to_string(sent) + (sent == 1 ? " message" : " messages") + ": " +
                *socket.lost_connection() + " (what was sent last may not have arrived)");
  };
  // A message sent before the peer's subscription has arrived reaches no one.
  tap::run_until([&] { return socket.subscribed_peers() > 0 || lost(); }, Clock::time_point::max());
  if (lost()) return lost_line();
  if (stop_requested) return tap::kExitDone;

  // Runs the loop until at most `bound` bytes are unwritten; a failure line
  // if nothing is written for kDrainStall.
  const auto written_down_to = [&](std::size_t bound) -> std::optional<int> {
    tap::turn();
    auto moved = Clock::now();
    std::size_t unsent = 0;
    while (!lost() && !stop_requested && (unsent = socket.unsent_bytes()) > bound) {
      tap::run_until([&] { return lost() || socket.unsent_bytes() < unsent; }, moved + kDrainStall);
      if (socket.unsent_bytes() < unsent) {
        moved = Clock::now();
      } else if (Clock::now() >= moved + kDrainStall) {
        return fail(std::to_string(socket.unsent_bytes()) + " bytes not written to " +
                    zmtp::quote(options.address) + ": nothing moved for " +
                    std::to_string(kDrainStall.count()) + " s");
      }
    }
    if (lost()) return lost_line();
    return std::nullopt;
  };

  tap::LoopInput buffer([&] { return !stop_requested && !lost(); });
  std::istream in(&buffer);
  Input input(in, options);
  const auto start = Clock::now();
  int status = tap::kExitDone;
  while (!stop_requested) {
    if (auto failed = written_down_to(kUnsentBound)) return *failed;
    auto frames = input.next();
    // Whatever the input gave when the connection went is not sent.
    if (lost()) return lost_line();
    if (stop_requested) break;
    if (!frames) {
      status = fail(frames.error().text());
      break;
    }
    if (!*frames) break;
    if (options.rate) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(sent / *options.rate));
      tap::run_until([&] { return lost(); }, due);
      if (lost()) return lost_line();
      if (stop_requested) break;
    }
    if (auto queued = socket.send(zmtp::Message::from_frames(**frames)); !queued) {
      status = fail(queued.error().text());
      break;
    }
    ++sent;
  }
  // Everything queued is written before the socket closes, which would drop it.
  if (auto failed = written_down_to(0)) return *failed;
  if (auto closed = socket.close(); !closed && status == tap::kExitDone)
    status = fail(closed.error().text());
  return status;
}

int run(int argc, char** argv) {
  tap::platform::prepare_console();
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  auto invocation = tap::parse_arguments(arguments);
  if (!invocation) {
    tap::error_line(invocation.error().text());
    return tap::kExitUsage;
  }
  switch (invocation->action) {
    case tap::Invocation::Action::help: {
      tap::Output out;
      (void)out.write(tap::help_text(invocation->help_for));
      return out.status();
    }
    case tap::Invocation::Action::version: {
      tap::Output out;
      (void)out.write(tap::version_text() + "\n");
      return out.status();
    }
    case tap::Invocation::Action::run:
      break;
  }
  tap::catch_stop_signals();
  switch (invocation->options.command) {
    case tap::Command::sub:
      return run_sub(invocation->options);
    case tap::Command::stats:
      return run_stats(invocation->options);
    case tap::Command::pub:
      return run_pub(invocation->options);
    case tap::Command::bench:
      return tap::run_bench(invocation->options);
  }
  return tap::kExitError;
}

}  // namespace

int main(int argc, char** argv) {
  return tap::platform::finish(run(argc, argv));
}
