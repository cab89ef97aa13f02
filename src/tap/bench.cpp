// `quorvel-tap bench`: publishes a bounded, paced test stream to a running
// bridge's masters' port and receives it on its subscriber ports, then prints
// per port what came (received, lost, reordered, duplicated), how fast, and
// how late (p50, p99, p99.9, max).
//
// The messaging layer runs one event loop per process, driven by the thread
// that calls into it, so one process cannot stamp the arrival of a message on
// two sockets the moment it comes. Each receiver is therefore a child process
// of its own, started before the layer is first used (forked on POSIX, the
// program started again on Windows; platform.hpp): it stamps each message as
// receive() returns it, against the send time the message carries (the
// system's monotonic clock, the same in every process), and reports over a
// pipe: "ready" at its first warm-up message, then one "result" line. The
// parent closes its end of a second pipe once it has sent everything; a
// receiver still missing messages 2 s later counts them as lost. A parent that
// dies closes it too, so a receiver never outlives its run by more than that.
#include "tap/bench.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tap/loop.hpp"
#include "tap/platform.hpp"
#include "zmtp/zmtp.hpp"

namespace tap {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kWarmUp = "warm-up";
// How long the receivers may take to be relayed, and the pace of warm-ups
// meanwhile: at most 500 messages for the other subscribers of the topic.
constexpr std::chrono::seconds kWarmUpLimit{10};
constexpr std::chrono::milliseconds kWarmUpPause{20};
// A receiver waits this long after the last message was sent.
constexpr std::chrono::seconds kStraggle{2};
// After the stream, how long the parent waits for the results.
constexpr std::chrono::seconds kResultLimit{30};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

template <class Number>
std::optional<Number> number_of(std::string_view text) {
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

using platform::Channel;
using platform::write_all;

// What one receiver measured.
struct Result {
  std::uint64_t received = 0;
  std::uint64_t reordered = 0;
  std::uint64_t duplicated = 0;
  std::int64_t first_ns = 0;
  std::int64_t last_ns = 0;
  std::int64_t p50 = 0, p99 = 0, p999 = 0, max = 0;  // latency, ns
};

// Nearest rank of `sorted`.
std::int64_t percentile(const std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// The receiver's process: returns its exit status.
int receive_stream(const Options& options, const std::string& address, const std::string& run,
                   Channel control, Channel report) {
  const std::string& topic = options.topics.front();
  auto made = zmtp::Socket::make_sub();
  if (!made) {
    write_all(report, "error " + made.error().text() + "\n");
    return 1;
  }
  zmtp::Socket socket = std::move(made).value();
  // A test message is small: its numbers and the payload.
  const std::int64_t largest = static_cast<std::int64_t>(options.size + topic.size() + 1024);
  (void)socket.set_option("MAXMSGSIZE", largest);
  (void)socket.set_option("SUBSCRIBE", topic);
  if (auto connected = dial(socket, address); !connected) {
    write_all(report, "error " + connected.error().text() + "\n");
    return 1;
  }

  const std::uint64_t count = *options.count;
  std::vector<std::int64_t> latency(count, -1);
  Result result;
  std::int64_t highest = -1;
  bool ready = false;
  std::optional<Clock::time_point> ending;
  auto looked = Clock::time_point{};
  while (result.received < count) {
    const auto now = Clock::now();
    if (!ending && now - looked >= kSlice) {
      looked = now;
      if (platform::closed_by_writer(control)) ending = now + kStraggle;
    }
    if (ending && now >= *ending) break;
    auto got = socket.receive_for(kSlice);
    const std::int64_t at = now_ns();
    if (!got || !*got) continue;
    const auto frames = (*got)->frames();
    if (frames.size() < 3 || frames[0] != topic || frames[1] != run) continue;
    if (frames[2] == kWarmUp) {
      if (!std::exchange(ready, true)) write_all(report, "ready\n");
      continue;
    }
    const auto sequence = number_of<std::uint64_t>(frames[2]);
    const auto sent = frames.size() > 3 ? number_of<std::int64_t>(frames[3]) : std::nullopt;
    if (!sequence || !sent || *sequence >= count) continue;
    auto& slot = latency[*sequence];
    if (slot >= 0) {
      ++result.duplicated;
      continue;
    }
    slot = at - *sent;
    if (result.received++ == 0) result.first_ns = at;
    result.last_ns = at;
    if (static_cast<std::int64_t>(*sequence) < highest)
      ++result.reordered;
    else
      highest = static_cast<std::int64_t>(*sequence);
  }

  std::vector<std::int64_t> sorted;
  sorted.reserve(result.received);
  for (auto value : latency)
    if (value >= 0) sorted.push_back(value);
  std::sort(sorted.begin(), sorted.end());
  result.p50 = percentile(sorted, 0.50);
  result.p99 = percentile(sorted, 0.99);
  result.p999 = percentile(sorted, 0.999);
  result.max = sorted.empty() ? 0 : sorted.back();
  std::ostringstream line;
  line << "result " << result.received << ' ' << result.reordered << ' ' << result.duplicated << ' '
       << result.first_ns << ' ' << result.last_ns << ' ' << result.p50 << ' ' << result.p99 << ' '
       << result.p999 << ' ' << result.max << '\n';
  write_all(report, line.str());
  return 0;
}

// A receiver as the parent sees it.
struct Receiver {
  std::string address;
  // The control pipe is closed once everything is sent.
  platform::Receiver process;
  std::string pending;
  bool ready = false;
  std::optional<std::string> error;
  std::optional<Result> result;
};

// Takes whole lines from a receiver's pipe; false once it has ended.
bool read_reports(Receiver& receiver) {
  char chunk[4096];
  const std::size_t got = platform::read_some(receiver.process.report, chunk, sizeof chunk);
  if (got == 0) return false;
  receiver.pending.append(chunk, got);
  for (auto end = receiver.pending.find('\n'); end != std::string::npos;
       end = receiver.pending.find('\n')) {
    const std::string line = receiver.pending.substr(0, end);
    receiver.pending.erase(0, end + 1);
    if (line == "ready") {
      receiver.ready = true;
    } else if (line.starts_with("error ")) {
      receiver.error = line.substr(6);
    } else if (line.starts_with("result ")) {
      std::istringstream in(line.substr(7));
      Result result;
      in >> result.received >> result.reordered >> result.duplicated >> result.first_ns >>
          result.last_ns >> result.p50 >> result.p99 >> result.p999 >> result.max;
      receiver.result = result;
    }
  }
  return true;
}

// Reads what the receivers have said, waiting at most `wait`.
void poll_reports(std::vector<Receiver>& receivers, std::chrono::milliseconds wait) {
  std::vector<Channel> open;
  std::vector<Receiver*> of;
  for (auto& receiver : receivers) {
    if (receiver.process.report == platform::kNoChannel) continue;
    open.push_back(receiver.process.report);
    of.push_back(&receiver);
  }
  if (open.empty()) return;
  const auto ready = platform::wait_readable(open, wait);
  for (std::size_t i = 0; i < open.size(); ++i)
    if (ready[i] && !read_reports(*of[i])) platform::close_channel(of[i]->process.report);
}

void end_receivers(std::vector<Receiver>& receivers) {
  for (auto& receiver : receivers) platform::close_channel(receiver.process.control);
}

void reap(std::vector<Receiver>& receivers) {
  end_receivers(receivers);
  for (auto& receiver : receivers) platform::reap(receiver.process);
}

std::string microseconds(std::int64_t ns) {
  return std::to_string((ns + 500) / 1000);
}

void print_table(const Options& options, const std::vector<Receiver>& receivers,
                 std::chrono::nanoseconds sending, std::size_t message_bytes) {
  const double seconds = std::chrono::duration<double>(sending).count();
  const std::uint64_t count = *options.count;
  char head[512];
  std::snprintf(head, sizeof head,
                "bench: %llu messages of %zu bytes on %s through %s at %g msg/s, sent in %.3f s "
                "(%.0f msg/s)\n",
                static_cast<unsigned long long>(count), message_bytes,
                zmtp::quote(options.topics.front()).c_str(), zmtp::quote(options.address).c_str(),
                *options.rate, seconds, seconds > 0 ? static_cast<double>(count) / seconds : 0.0);
  std::string text = head;
  std::size_t width = std::string_view("address").size();
  for (const auto& receiver : receivers) width = std::max(width, receiver.address.size());
  char row[512];
  std::snprintf(row, sizeof row, "%-*s %9s %9s %9s %10s %9s %9s %9s %9s %9s\n",
                static_cast<int>(width), "address", "received", "lost", "reordered", "duplicated",
                "msg/s", "p50 us", "p99 us", "p99.9 us", "max us");
  text += row;
  for (const auto& receiver : receivers) {
    const Result result = receiver.result.value_or(Result{});
    const double span = static_cast<double>(result.last_ns - result.first_ns) / 1e9;
    const double rate =
        result.received > 1 && span > 0 ? static_cast<double>(result.received - 1) / span : 0.0;
    std::snprintf(row, sizeof row, "%-*s %9llu %9llu %9llu %10llu %9.0f %9s %9s %9s %9s\n",
                  static_cast<int>(width), receiver.address.c_str(),
                  static_cast<unsigned long long>(result.received),
                  static_cast<unsigned long long>(count - result.received),
                  static_cast<unsigned long long>(result.reordered),
                  static_cast<unsigned long long>(result.duplicated), rate,
                  microseconds(result.p50).c_str(), microseconds(result.p99).c_str(),
                  microseconds(result.p999).c_str(), microseconds(result.max).c_str());
    text += row;
  }
  Output out;
  (void)out.write(text);
}

}  // namespace

int run_bench(const Options& options) {
  // A receiver started again as a program of its own (Windows).
  if (const auto role = platform::receiver_role()) {
    if (role->index >= options.addresses.size()) return fail("no such receiver");
    return receive_stream(options, options.addresses[role->index], role->run, role->control,
                          role->report);
  }
  const std::string run = std::to_string(platform::process_id()) + "-" + std::to_string(now_ns());
  const std::string& topic = options.topics.front();

  // The receivers first, before this process uses the layer.
  std::vector<Receiver> receivers;
  for (std::size_t index = 0; index < options.addresses.size(); ++index) {
    const std::string& address = options.addresses[index];
    auto started = platform::start_receiver(index, run, [&](Channel control, Channel report) {
      return receive_stream(options, address, run, control, report);
    });
    if (!started) {
      reap(receivers);
      return fail("cannot start a receiver process");
    }
    Receiver receiver;
    receiver.address = address;
    receiver.process = *started;
    receivers.push_back(std::move(receiver));
  }
  const auto give_up = [&](std::string text) {
    reap(receivers);
    return fail(text);
  };

  auto made = zmtp::Socket::make_pub();
  if (!made) return give_up(made.error().text());
  zmtp::Socket socket = std::move(made).value();
  if (auto connected = dial(socket, options.address); !connected)
    return give_up(connected.error().text());
  const auto lost = [&] { return socket.lost_connection().has_value(); };
  const auto lost_line = [&] {
    return give_up("lost the connection to " + zmtp::quote(options.address) + ": " +
                   *socket.lost_connection());
  };

  // Warm-ups until every receiver is relayed: the bridge subscribes to this
  // publisher, and each receiver's subscription reaches the bridge, some time
  // after their connections.
  const auto warm_up_end = Clock::now() + kWarmUpLimit;
  const std::vector<std::string_view> warm_up = {topic, run, kWarmUp};
  for (;;) {
    if (lost()) return lost_line();
    if (stop_requested) return give_up("stopped before the stream began");
    for (const auto& receiver : receivers)
      if (receiver.error) return give_up(*receiver.error);
    const auto waiting = std::find_if(receivers.begin(), receivers.end(),
                                      [](const Receiver& receiver) { return !receiver.ready; });
    if (waiting == receivers.end()) break;
    if (Clock::now() >= warm_up_end) {
      return give_up("no warm-up message reached " + zmtp::quote(waiting->address) + " within " +
                     std::to_string(kWarmUpLimit.count()) + " s: is it a subscriber port of " +
                     zmtp::quote(options.address) + "'s bridge?");
    }
    if (socket.subscribed_peers() > 0) (void)socket.send(zmtp::Message::from_frames(warm_up));
    run_until(lost, Clock::now() + kWarmUpPause);
    poll_reports(receivers, 0ms);
  }

  // The stream, paced from its start.
  const std::string payload(options.size, 'x');
  const std::uint64_t count = *options.count;
  std::size_t message_bytes = 0;
  const auto start = Clock::now();
  for (std::uint64_t sequence = 0; sequence < count; ++sequence) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(sequence / *options.rate));
    if (Clock::now() < due)
      run_until(lost, due);
    else
      turn();
    if (lost()) return lost_line();
    if (stop_requested) return give_up("stopped after " + std::to_string(sequence) + " messages");
    const std::string number = std::to_string(sequence);
    const std::string sent = std::to_string(now_ns());
    const std::vector<std::string_view> frames = {topic, run, number, sent, payload};
    const auto msg = zmtp::Message::from_frames(frames);
    message_bytes = std::max(
        message_bytes, topic.size() + run.size() + number.size() + sent.size() + payload.size());
    (void)socket.send(msg);
  }
  const auto sending = Clock::now() - start;
  // Written out before the receivers are told, so that they wait from the
  // moment the last message left.
  run_until([&] { return lost() || socket.unsent_bytes() == 0; }, Clock::now() + kResultLimit);
  if (lost()) return lost_line();
  end_receivers(receivers);

  const auto results_end = Clock::now() + kStraggle + kResultLimit;
  while (Clock::now() < results_end &&
         std::any_of(receivers.begin(), receivers.end(), [](const Receiver& receiver) {
           return receiver.process.report != platform::kNoChannel;
         }))
    poll_reports(receivers, 100ms);
  for (const auto& receiver : receivers) {
    if (!receiver.result)
      return give_up("no result from the receiver of " + zmtp::quote(receiver.address));
  }
  reap(receivers);
  print_table(options, receivers, sending, message_bytes);
  return 0;
}

}  // namespace tap
