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
#include <deque>
#include <functional>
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

// pub reads no further while this much is read and not yet written, so that
// its memory stays bounded by it and one message, whether its peer is slow or
// away for a while.
constexpr std::size_t kUnsentBound = 4 * 1024 * 1024;
// How long pub waits for a connected peer to take any of it (or, at the end
// of its input, for anything to be written) before it gives up.
constexpr std::chrono::seconds kDrainStall{10};

// --max-size counts a message's frames, their bytes alone, as pub counts
// what it sends; on the wire each frame also has a header of up to 9 bytes.
// The layer's bound leaves room for the headers of the most frames the tap
// takes, and the tap counts the frames' bytes itself.
constexpr std::uint64_t kMostHeaderBytes = 9 * std::uint64_t{tap::kMaxRawFrames};

std::uint64_t wire_bound(const Options& options) {
  return options.max_size + kMostHeaderBytes;
}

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
  if (auto bounded =
          socket.set_option("MAXMSGSIZE", static_cast<std::int64_t>(wire_bound(options)));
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
  const auto give_up = [&](const std::string& why) {
    return Received{std::nullopt, fail("gave up on " + zmtp::quote(options.address) + ": " + why)};
  };
  // Only the bound on a message's size is the tap's to raise, and only up to its most.
  const std::string hint =
      options.max_size < tap::kMaxMaxSize ? " (--max-size raises the bound)" : "";
  const std::string too_large =
      "a message of more than " + std::to_string(options.max_size) + " bytes";
  if (!got) {
    // A peer past a bound: the layer has cut the connection.
    if (got.error().kind() == zmtp::Error::Kind::limit) {
      // Past the room for headers: more bytes or more frames than the tap takes.
      if (got.error().text() == zmtp::errors::message_too_large(wire_bound(options)).text())
        return give_up(too_large + " or " + std::to_string(tap::kMaxRawFrames) + " frames" + hint);
      return give_up(got.error().text());
    }
    // Any other loss: the layer says so on standard error and dials again.
    return {};
  }
  if (!*got) return {};
  const auto frames = (*got)->frames();
  if (frames.size() > tap::kMaxRawFrames) {
    return give_up("a message of " + std::to_string(frames.size()) + " frames (at most " +
                   std::to_string(tap::kMaxRawFrames) + ")");
  }
  std::uint64_t bytes = 0;
  for (const auto& frame : frames) bytes += frame.size();
  if (bytes > options.max_size) return give_up(too_large + hint);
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
// at its end. Either form holds no more than one message as it reads.
class Input {
 public:
  Input(std::istream& in, const Options& options)
      : raw_(options.raw),
        reader_(in, options.max_size),
        // pub's bound cannot be raised past what a publisher may leave unwritten.
        lines_(in, options.max_size, tap::kLineBytesPerMessageByte * options.max_size,
               options.max_size < tap::kDefaultMaxSize ? " (--max-size raises the bound)"
                                                       : " (the most pub sends)") {}

  zmtp::Result<std::optional<tap::Frames>> next() { return raw_ ? reader_.next() : lines_.next(); }

 private:
  bool raw_;
  tap::RawReader reader_;
  tap::LineReader lines_;
};

// What pub has read and not yet seen written, oldest first. The layer
// forgets what it had queued for a connection that is lost, so a message
// leaves here only once the layer holds nothing unwritten while the
// connection is still there; and it is handed over one at a time, so that
// after an outage the message that was on its way is sent again, and nothing
// that was written goes twice. While the peer is away or has not subscribed,
// everything waits here, bounded by kUnsentBound and one message.
class Outbox {
 public:
  explicit Outbox(zmtp::Socket& socket) : socket_(socket) {}

  void add(zmtp::Message msg) {
    if (held_.empty()) moved_ = Clock::now();  // the wait for the peer starts now
    bytes_ += msg.wire().size();
    held_.push_back(std::move(msg));
    update();
  }
  // Looks at what the loop has done and hands the next message over; run
  // after every event the loop handles.
  void update() {
    if (socket_.connections() == 0) {
      on_its_way_ = false;  // the front is sent again once the peer is back
      connected_ = false;
      return;
    }
    if (!connected_) moved_ = Clock::now();  // a peer that is back has its own time
    connected_ = true;
    if (on_its_way_) {
      if (socket_.unsent_bytes() > 0) return;
      on_its_way_ = false;
      bytes_ -= held_.front().wire().size();
      held_.pop_front();
      moved_ = Clock::now();
    }
    if (held_.empty() || failure_ || socket_.subscribed_peers() == 0) return;
    if (auto sent = socket_.send(held_.front()); !sent) {
      failure_ = std::move(sent).error();
      return;
    }
    // The layer delivers and writes it before its loop next waits, also
    // when this runs as a loop's condition.
    on_its_way_ = true;
  }

  bool empty() const { return held_.empty(); }
  std::size_t bytes() const { return bytes_; }
  // Since when the peer has taken nothing of what waits here.
  Clock::time_point moved() const { return moved_; }
  const std::optional<zmtp::Error>& failure() const { return failure_; }

 private:
  zmtp::Socket& socket_;
  std::deque<zmtp::Message> held_;
  std::size_t bytes_ = 0;
  bool on_its_way_ = false;
  bool connected_ = false;
  Clock::time_point moved_ = Clock::now();
  std::optional<zmtp::Error> failure_;
};

int run_pub(const Options& options) {
  auto made = zmtp::Socket::make_pub();
  if (!made) return fail(made.error().text());
  zmtp::Socket socket = std::move(made).value();
  if (auto connected = tap::connect_waiting(socket, options.address, options.wait); !connected)
    return fail(connected.error().text());

  // Nothing is read before the peer has subscribed: a message sent earlier
  // would reach no one, and an input that fails at once would end the tap
  // with the subscription unread, which resets the connection.
  tap::run_until([&] { return socket.subscribed_peers() > 0; }, Clock::time_point::max());
  if (stop_requested) return tap::kExitDone;

  Outbox outbox(socket);
  // Waits, with the outbox kept moving, until `done` holds; a failure line
  // if a connected peer takes nothing for kDrainStall, or (`at_end`) nothing
  // is written for that long at all.
  const auto wait_until = [&](const std::function<bool()>& done,
                              bool at_end) -> std::optional<int> {
    const auto stalled = [&] {
      return Clock::now() >= outbox.moved() + kDrainStall && (at_end || socket.connections() > 0);
    };
    tap::run_until(
        [&] {
          outbox.update();
          return done() || outbox.failure() || stalled();
        },
        Clock::time_point::max());
    if (outbox.failure()) return fail(outbox.failure()->text());
    if (!done() && stalled() && !stop_requested) {
      return fail(std::to_string(outbox.bytes()) + " bytes not written to " +
                  zmtp::quote(options.address) + ": nothing moved for " +
                  std::to_string(kDrainStall.count()) + " s");
    }
    return std::nullopt;
  };

  tap::LoopInput buffer([&] {
    outbox.update();
    return !stop_requested && !outbox.failure();
  });
  std::istream in(&buffer);
  Input input(in, options);
  const auto start = Clock::now();
  std::uint64_t read = 0;
  int status = tap::kExitDone;
  while (!stop_requested) {
    // No more is read while this much waits: the process stays bounded
    // however long the peer is away or slow.
    if (outbox.bytes() > kUnsentBound) {
      if (auto failed = wait_until([&] { return outbox.bytes() <= kUnsentBound; }, false))
        return *failed;
      if (stop_requested) break;
    }
    auto frames = input.next();
    if (stop_requested) break;
    if (outbox.failure()) return fail(outbox.failure()->text());
    if (!frames) {
      status = fail(frames.error().text());
      break;
    }
    if (!*frames) break;
    if (options.rate) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(read / *options.rate));
      tap::run_until(
          [&] {
            outbox.update();
            return false;
          },
          due);
      if (stop_requested) break;
    }
    outbox.add(zmtp::Message::from_frames(**frames));
    ++read;
  }
  // Everything read is written before the socket closes, which would drop it.
  if (!stop_requested)
    if (auto failed = wait_until([&] { return outbox.empty(); }, true)) return *failed;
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
