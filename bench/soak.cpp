// quorvel-soak: a bridge under a long, mixed load, watched from outside, for
// a bounded time. Raw ZMTP peers (the test kit's raw peer for the handshake,
// then plain reads and writes) so that nothing but the bridge buffers:
//
//   mixed (the default): master A sends small messages over six topics and
//   1 MiB messages; master B joins, sends the same mix, leaves (between two
//   messages) and joins again as a new master, all along. Steady subscribers
//   on both ports read everything; a slow reader on each port takes its
//   bytes at a fixed rate for the first part of the run (its backlog grows),
//   then as fast as it can (the backlog drains); a pausing reader reads
//   200 ms of every 500; a churning client connects, subscribes, reads a
//   little and leaves, over and over. Then every peer leaves.
//
//   stalled: one master sends 1 MiB messages as fast as it can up to a rate
//   (190 MB/s by default) and small probe messages at 1 kHz; a subscriber
//   with a zero receive window that never reads after its first message, a
//   bursty reader (200 ms on, 300 ms off) and a steady probe reader whose
//   worst delay shows how long the loop stalled.
//
// Every message's body carries its master, its stream's sequence number and
// its send time, so each reader counts what it lost, what came twice or out
// of order, and the worst delay of the small messages. The bridge's resident
// set is sampled every second; its standard error is counted by kind. The
// exit status is 1 if a steady reader lost or reordered anything, the bridge
// died, or (mixed) its resident set after every peer left is more than
// --rss-margin-mib above what it was before the traffic.
//
//   quorvel-soak --bridge PATH [--scenario mixed|stalled] [--seconds N]
//                [--small-rate N] [--big-rate N] [--slow-mib-per-s N]
//                [--big-mb-per-s N] [--rss-margin-mib N] [--big-size BYTES]
//                [--picture FILE.svg]
//
// --picture draws the resident set and the largest backlog over the run,
// the seconds after the peers left included, with gnuplot (chart.hpp).
//
// It binds nothing itself but connects to the fixed ports 5567-5569: run it
// in a network namespace of its own when anything else may use them.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_process.hpp"
#include "chart.hpp"
#include "raw_peer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kSmallBody = 120;
// The large messages' body, 1 MiB unless --big-size says otherwise.
std::size_t big_body = 1024 * 1024;
constexpr std::size_t kStamp = 24;  // master id, sequence, send time, topic index
constexpr int kSmallTopics = 6;
constexpr std::uint32_t kBigTopic = kSmallTopics;
constexpr std::uint32_t kWarmTopic = kSmallTopics + 1;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// ---- the wire ----

void put_frame_header(std::string& out, std::uint8_t more, std::uint64_t size) {
  if (size < 256) {
    out.push_back(static_cast<char>(more));
    out.push_back(static_cast<char>(size));
    return;
  }
  out.push_back(static_cast<char>(more | 0x02));
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
}

std::string topic_of(std::uint32_t topic) {
  if (topic == kBigTopic) return "BIG";
  if (topic == kWarmTopic) return "W";
  return "T" + std::to_string(topic);
}

// The bytes of a message up to the body's filler: topic frame, body header,
// stamp. A big message's filler follows from one shared buffer.
void put_message_head(std::string& out, std::uint32_t master, std::uint64_t seq,
                      std::uint32_t topic, std::size_t body) {
  const std::string name = topic_of(topic);
  put_frame_header(out, 1, name.size());
  out += name;
  put_frame_header(out, 0, body);
  char stamp[kStamp];
  const std::int64_t sent = now_ns();
  std::memcpy(stamp, &master, 4);
  std::memcpy(stamp + 4, &seq, 8);
  std::memcpy(stamp + 12, &sent, 8);
  std::memcpy(stamp + 20, &topic, 4);
  out.append(stamp, kStamp);
}

bool write_all(int fd, const char* data, std::size_t size, const std::atomic<bool>& stop) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (stop.load()) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

// ---- what every reader sees ----

struct Tally {
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> lost{0};
  std::atomic<std::uint64_t> disordered{0};  // came twice or out of order
  std::atomic<std::int64_t> worst_delay_ns{0};
  std::atomic<bool> warmed{false};
  std::atomic<bool> ended{false};  // the bridge closed the connection
  std::string end_reason;
  std::int64_t ended_ns = 0;
};

// When each master began its stream: a reader that was there before must
// see it from its first message.
struct Masters {
  std::mutex mutex;
  std::map<std::uint32_t, std::int64_t> started;
  void start(std::uint32_t id) {
    std::lock_guard lock(mutex);
    started[id] = now_ns();
  }
  std::int64_t started_at(std::uint32_t id) {
    std::lock_guard lock(mutex);
    auto it = started.find(id);
    return it == started.end() ? 0 : it->second;
  }
};

// Parses frames straight from the stream; of each body it keeps only the
// stamp, so a 1 MiB message costs no copy.
class StreamParser {
 public:
  StreamParser(Tally& tally, Masters& masters, std::int64_t joined_ns)
      : tally_(tally), masters_(masters), joined_ns_(joined_ns) {}

  void feed(const std::uint8_t* data, std::size_t size) {
    tally_.bytes += size;
    while (size > 0) {
      if (left_ == 0 && header_need_ > 0) {
        header_[header_have_++] = *data++;
        --size;
        if (header_have_ == 1) {
          header_need_ = (header_[0] & 0x02) ? 9 : 2;
        }
        if (header_have_ < header_need_) continue;
        std::uint64_t body = 0;
        if (header_need_ == 2) {
          body = header_[1];
        } else {
          for (int i = 1; i < 9; ++i) body = (body << 8) | header_[i];
        }
        flags_ = header_[0];
        header_have_ = 0;
        header_need_ = 1;
        left_ = body;
        kept_ = 0;
        if (left_ == 0)
          end_frame();
        else
          header_need_ = 0;
        continue;
      }
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, size));
      if (kept_ < kStamp) {
        const std::size_t copy = std::min(take, kStamp - kept_);
        std::memcpy(keep_ + kept_, data, copy);
        kept_ += copy;
      }
      data += take;
      size -= take;
      left_ -= take;
      if (left_ == 0) {
        header_need_ = 1;
        end_frame();
      }
    }
  }

 private:
  void end_frame() {
    ++frame_;
    if (flags_ & 0x01) return;  // more to come
    if (frame_ == 2 && kept_ == kStamp) message();
    frame_ = 0;
  }

  void message() {
    std::uint32_t master, topic;
    std::uint64_t seq;
    std::int64_t sent;
    std::memcpy(&master, keep_, 4);
    std::memcpy(&seq, keep_ + 4, 8);
    std::memcpy(&sent, keep_ + 12, 8);
    std::memcpy(&topic, keep_ + 20, 4);
    if (topic == kWarmTopic) {
      tally_.warmed = true;
      return;
    }
    ++tally_.messages;
    if (topic != kBigTopic) {
      const std::int64_t delay = now_ns() - sent;
      if (delay > tally_.worst_delay_ns.load()) tally_.worst_delay_ns = delay;
    }
    const std::uint64_t key = (std::uint64_t{master} << 8) | topic;
    auto [it, fresh] = next_.try_emplace(key, 0);
    if (fresh && masters_.started_at(master) < joined_ns_) it->second = seq;  // joined mid-stream
    if (seq > it->second) tally_.lost += seq - it->second;
    if (seq < it->second) {
      ++tally_.disordered;
      return;
    }
    it->second = seq + 1;
  }

  Tally& tally_;
  Masters& masters_;
  std::int64_t joined_ns_;
  std::uint8_t header_[9];
  std::size_t header_have_ = 0, header_need_ = 1;
  std::uint8_t flags_ = 0;
  std::uint64_t left_ = 0;
  std::size_t frame_ = 0;
  std::uint8_t keep_[kStamp];
  std::size_t kept_ = 0;
  std::map<std::uint64_t, std::uint64_t> next_;
};

// ---- readers ----

enum class Pace { steady, rate_then_free, pausing, never };

struct ReaderPlan {
  std::string name;
  std::uint16_t port;
  Pace pace = Pace::steady;
  bool judged = false;     // its losses fail the run
  double bytes_per_s = 0;  // rate_then_free: the rate while slow
  std::chrono::milliseconds slow_for{0};
  std::chrono::milliseconds on{200}, off{300};  // pausing
};

class Reader {
 public:
  Reader(ReaderPlan plan, Masters& masters, const std::atomic<bool>& stop)
      : plan_(std::move(plan)), masters_(masters), stop_(stop) {
    thread_ = std::thread([this] { run(); });
  }
  ~Reader() { leave(); }
  void leave() {
    leaving_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const ReaderPlan& plan() const { return plan_; }
  Tally& tally() { return tally_; }
  bool connected() const { return connected_.load(); }

 private:
  void run() {
    try {
      test::RawPeer peer(plan_.port, "127.0.0.1", plan_.pace == Pace::never ? 4096 : 0);
      peer.join_as("SUB", 30s);
      peer.subscribe("");
      connected_ = true;
      StreamParser parser(tally_, masters_, now_ns());
      std::vector<std::uint8_t> buffer(256 * 1024);
      const auto start = Clock::now();
      double allowance = 0;
      auto last = start;
      while (!leaving_) {
        const auto now = Clock::now();
        std::size_t want = buffer.size();
        if (plan_.pace == Pace::never && tally_.warmed) {
          std::this_thread::sleep_for(50ms);
          continue;
        }
        if (plan_.pace == Pace::pausing) {
          const auto cycle = plan_.on + plan_.off;
          const auto at =
              std::chrono::duration_cast<std::chrono::milliseconds>(now - start) % cycle;
          if (at >= plan_.on) {
            std::this_thread::sleep_for(cycle - at);
            continue;
          }
        }
        if (plan_.pace == Pace::rate_then_free && now - start < plan_.slow_for) {
          allowance += plan_.bytes_per_s * std::chrono::duration<double>(now - last).count();
          allowance = std::min(allowance, plan_.bytes_per_s / 10);
          last = now;
          if (allowance < 4096) {
            std::this_thread::sleep_for(2ms);
            continue;
          }
          want = std::min(want, static_cast<std::size_t>(allowance));
        }
        pollfd p{peer.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(peer.fd(), buffer.data(), want, MSG_DONTWAIT);
        if (n > 0) {
          parser.feed(buffer.data(), static_cast<std::size_t>(n));
          allowance -= static_cast<double>(n);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        tally_.end_reason = n == 0 ? "closed by the bridge" : std::strerror(errno);
        tally_.ended_ns = now_ns();
        tally_.ended = true;
        break;
      }
    } catch (const std::exception& e) {
      tally_.end_reason = e.what();
      tally_.ended_ns = now_ns();
      tally_.ended = true;
    }
    connected_ = false;
  }

  ReaderPlan plan_;
  Masters& masters_;
  const std::atomic<bool>& stop_;
  Tally tally_;
  std::atomic<bool> leaving_{false};
  std::atomic<bool> connected_{false};
  std::thread thread_;
};

// ---- masters ----

struct MasterPlan {
  double small_per_s = 0;
  double big_per_s = 0;
};

std::atomic<std::uint32_t> next_master_id{1};
std::atomic<std::uint64_t> bytes_sent{0};

const std::string& big_filler() {
  static const std::string filler = [] {
    std::string f(big_body - kStamp, '\0');
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<char>(i * 13 + 5);
    return f;
  }();
  return filler;
}

// One master connection: joins, sends its mix on a schedule until told to
// leave or until `until`, then closes between two messages.
class Master {
 public:
  Master(MasterPlan plan, Masters& masters) : plan_(plan), masters_(masters) {}

  // False, with the reason, if it could not join.
  bool join(std::string& error) {
    try {
      peer_.emplace(test::kMasterPort);
      peer_->join_as("PUB", 30s);
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
    return true;
  }

  // Warm-up messages until `ready` holds.
  void warm_up(const std::function<bool()>& ready, const std::atomic<bool>& stop) {
    while (!ready() && !stop) {
      std::string out;
      put_message_head(out, 0, 0, kWarmTopic, kStamp);
      write_all(peer_->fd(), out.data(), out.size(), stop);
      std::this_thread::sleep_for(10ms);
    }
  }

  // Sends until `until` or `stop`; returns false if the bridge went away.
  bool send_until(Clock::time_point until, const std::atomic<bool>& stop) {
    const std::uint32_t id = next_master_id++;
    masters_.start(id);
    std::vector<std::uint64_t> seq(kSmallTopics + 1, 0);
    const auto start = Clock::now();
    std::uint64_t small_sent = 0, big_sent = 0;
    std::string out;
    const std::string filler(kSmallBody - kStamp, 'f');
    while (!stop && Clock::now() < until) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const auto small_due = static_cast<std::uint64_t>(elapsed * plan_.small_per_s);
      const auto big_due = static_cast<std::uint64_t>(elapsed * plan_.big_per_s);
      out.clear();
      for (; small_sent < small_due && out.size() < 256 * 1024; ++small_sent) {
        const auto topic = static_cast<std::uint32_t>(small_sent % kSmallTopics);
        put_message_head(out, id, seq[topic]++, topic, kSmallBody);
        out += filler;
      }
      if (!out.empty()) {
        if (!write_all(peer_->fd(), out.data(), out.size(), stop)) return stop.load();
        bytes_sent += out.size();
      }
      if (big_sent < big_due) {
        out.clear();
        put_message_head(out, id, seq[kBigTopic]++, kBigTopic, big_body);
        if (!write_all(peer_->fd(), out.data(), out.size(), stop) ||
            !write_all(peer_->fd(), big_filler().data(), big_filler().size(), stop))
          return stop.load();
        bytes_sent += out.size() + big_filler().size();
        ++big_sent;
        continue;
      }
      if (small_sent >= small_due) std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // An orderly close between two messages: what the bridge sent (its
  // subscription) is read first, since closing on unread bytes would reset
  // the connection instead.
  void leave() {
    if (!peer_) return;
    char buffer[4096];
    while (::recv(peer_->fd(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    peer_.reset();
  }

 private:
  MasterPlan plan_;
  Masters& masters_;
  std::optional<test::RawPeer> peer_;
};

// ---- the bridge, watched ----

struct Sample {
  double at_s;
  std::int64_t rss_kib;
  std::int64_t backlog_kib;  // the largest reader's: bytes sent less bytes it read
};

std::string line_kind(const std::string& line) {
  // Lines start with the date and time; what follows names the kind once
  // its numbers (addresses, ports, sizes) are set aside.
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d(\.\d+)? )");
  static const std::regex numbers(R"(\d+)");
  std::string text = std::regex_replace(line, stamp, "");
  text = std::regex_replace(text, numbers, "#");
  if (text.size() > 110) text = text.substr(0, 110) + "...";
  return text;
}

struct Options {
  std::string bridge;
  std::string scenario = "mixed";
  int seconds = 120;
  double small_rate = 7000;
  double big_rate = 40;
  double slow_mib_per_s = 33;
  double big_mb_per_s = 190;
  double rss_margin_mib = 8;
  std::size_t big_size = 1024 * 1024;
  std::string picture;  // an SVG file to draw, if asked
};

int usage(const char* why) {
  std::fprintf(stderr, "quorvel-soak: %s\n", why);
  std::fprintf(stderr,
               "usage: quorvel-soak --bridge PATH [--scenario mixed|stalled] [--seconds N]\n"
               "       [--small-rate N] [--big-rate N] [--slow-mib-per-s N] [--big-mb-per-s N]\n"
               "       [--rss-margin-mib N] [--big-size BYTES] [--picture FILE.svg]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    const std::string value = argv[++i];
    if (arg == "--bridge")
      o.bridge = value;
    else if (arg == "--scenario")
      o.scenario = value;
    else if (arg == "--seconds")
      o.seconds = std::stoi(value);
    else if (arg == "--small-rate")
      o.small_rate = std::stod(value);
    else if (arg == "--big-rate")
      o.big_rate = std::stod(value);
    else if (arg == "--slow-mib-per-s")
      o.slow_mib_per_s = std::stod(value);
    else if (arg == "--big-mb-per-s")
      o.big_mb_per_s = std::stod(value);
    else if (arg == "--rss-margin-mib")
      o.rss_margin_mib = std::stod(value);
    else if (arg == "--big-size")
      o.big_size = std::stoul(value);
    else if (arg == "--picture")
      o.picture = value;
    else
      return usage(("unknown option " + arg).c_str());
  }
  if (o.bridge.empty()) return usage("--bridge is required");
  if (o.big_size < kStamp) return usage("--big-size is below the stamp's 24 bytes");
  big_body = o.big_size;
  if (o.scenario != "mixed" && o.scenario != "stalled") return usage("unknown scenario");
  const bool mixed = o.scenario == "mixed";

  test::BridgeProcess bridge(test::SpawnOptions{.path = o.bridge});
  if (!bridge.wait_banner()) {
    std::fprintf(stderr, "quorvel-soak: the bridge did not start: %s\n", bridge.report().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);  // past the start-up hold
  const std::int64_t rss_start = bridge.memory().rss_kib;

  std::atomic<bool> stop{false};
  Masters masters;
  std::vector<std::unique_ptr<Reader>> readers;
  auto add = [&](ReaderPlan plan) {
    readers.push_back(std::make_unique<Reader>(std::move(plan), masters, stop));
  };
  const auto run_for = std::chrono::seconds(o.seconds);
  if (mixed) {
    for (auto [name, port] : {std::pair{"steady slave 1", test::kSlavesPort},
                              std::pair{"steady slave 2", test::kSlavesPort},
                              std::pair{"steady dashboard", test::kDashPort}})
      add({.name = name, .port = port, .judged = true});
    // Slow for the first 40 % of the run: a backlog of (big rate - slow rate)
    // MiB a second, kept under the 512 MiB cap at the default rates.
    const auto slow_for = std::chrono::milliseconds(o.seconds * 400);
    for (auto [name, port] :
         {std::pair{"slow slave", test::kSlavesPort}, std::pair{"slow dashboard", test::kDashPort}})
      add({.name = name,
           .port = port,
           .pace = Pace::rate_then_free,
           .bytes_per_s = o.slow_mib_per_s * 1024 * 1024,
           .slow_for = slow_for});
    add({.name = "pausing slave", .port = test::kSlavesPort, .pace = Pace::pausing});
  } else {
    add({.name = "steady probe", .port = test::kDashPort, .judged = true});
    add({.name = "zero window", .port = test::kSlavesPort, .pace = Pace::never});
    add({.name = "bursty reader", .port = test::kSlavesPort, .pace = Pace::pausing});
  }

  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline &&
         !std::all_of(readers.begin(), readers.end(), [](auto& r) { return r->connected(); }))
    std::this_thread::sleep_for(10ms);

  // Master A warms every reader up, then sends for the whole run.
  const MasterPlan plan_a = mixed ? MasterPlan{o.small_rate, o.big_rate / 2}
                                  : MasterPlan{1000, o.big_mb_per_s / 1.048576};
  Master a(plan_a, masters);
  std::string error;
  if (!a.join(error)) {
    std::fprintf(stderr, "quorvel-soak: master A could not join: %s\n", error.c_str());
    return 1;
  }
  a.warm_up(
      [&] {
        return std::all_of(readers.begin(), readers.end(),
                           [](auto& r) { return r->tally().warmed.load(); });
      },
      stop);
  const auto start = Clock::now();
  const std::int64_t start_ns = now_ns();
  const auto end = start + run_for;
  std::thread sender_a([&] { a.send_until(end, stop); });

  // Master B comes and goes: 20 s joined, 5 s away.
  std::atomic<int> b_joins{0};
  std::thread sender_b([&] {
    if (!mixed) return;
    while (!stop && Clock::now() + 5s < end) {
      Master b({o.small_rate / 7, o.big_rate / 2}, masters);
      std::string why;
      if (!b.join(why)) break;
      ++b_joins;
      b.send_until(std::min(end, Clock::now() + 20s), stop);
      b.leave();
      std::this_thread::sleep_for(5s);
    }
  });

  // Churn: subscribers that come, read a little and go.
  std::atomic<int> churned{0}, churn_failed{0};
  std::thread churn([&] {
    if (!mixed) return;
    std::mt19937 random(29);
    while (!stop && Clock::now() < end) {
      try {
        test::RawPeer peer(churned % 2 ? test::kSlavesPort : test::kDashPort);
        peer.join_as("SUB", 10s);
        peer.subscribe("T3");
        const auto stay = std::chrono::milliseconds(50 + random() % 250);
        const auto leave_at = Clock::now() + stay;
        std::uint8_t buffer[65536];
        while (Clock::now() < leave_at) {
          pollfd p{peer.fd(), POLLIN, 0};
          if (::poll(&p, 1, 20) > 0 && ::recv(peer.fd(), buffer, sizeof buffer, 0) <= 0) break;
        }
        if (churned % 3 == 0) peer.reset();
        ++churned;
      } catch (const std::exception&) {
        ++churn_failed;
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  // Watch: resident set and the largest backlog, every second.
  std::vector<Sample> samples;
  std::int64_t peak_backlog = 0;
  // When each kind of line first came. A reader that never reads cannot see
  // its end; the bridge's line for a cut peer stands for it.
  std::map<std::string, double> first_line_at;
  std::size_t lines_seen = 0;
  auto watch_lines = [&] {
    const auto lines = bridge.err_lines();
    const double at = std::chrono::duration<double>(Clock::now() - start).count();
    for (; lines_seen < lines.size(); ++lines_seen) {
      const std::string& line = lines[lines_seen];
      first_line_at.try_emplace(line_kind(line), at);
      if (line.find("dropped peer") == std::string::npos) continue;
      for (auto& r : readers) {
        if (r->plan().pace != Pace::never || r->tally().ended) continue;
        r->tally().end_reason = "cut: " + line.substr(line.find("dropped peer"));
        r->tally().ended_ns = now_ns();
        r->tally().ended = true;
        break;
      }
    }
  };
  auto largest_backlog = [&] {
    std::int64_t backlog = 0;
    const auto sent = static_cast<std::int64_t>(bytes_sent.load());
    for (auto& r : readers)
      if (!r->tally().ended)
        backlog = std::max(backlog, sent - static_cast<std::int64_t>(r->tally().bytes.load()));
    peak_backlog = std::max(peak_backlog, backlog);
    return backlog;
  };
  while (Clock::now() < end && bridge.running()) {
    // The backlog ten times a second, so that its peak is not missed.
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(100ms);
      watch_lines();
      largest_backlog();
    }
    const std::int64_t backlog = largest_backlog();
    samples.push_back({std::chrono::duration<double>(Clock::now() - start).count(),
                       bridge.memory().rss_kib, backlog / 1024});
  }
  stop = true;
  sender_a.join();
  sender_b.join();
  churn.join();
  a.leave();
  // Let the readers take what is still on its way, then let them go.
  std::this_thread::sleep_for(mixed ? 3s : 1s);
  for (auto& r : readers) r->leave();
  // What the bridge holds once every peer has gone and its release has run.
  std::int64_t rss_after = bridge.memory().rss_kib;
  std::vector<std::pair<double, std::int64_t>> rss_once_left;  // seconds since the start, KiB
  const auto seconds_since_start = [&] {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  rss_once_left.emplace_back(seconds_since_start(), rss_after);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(1s);
    rss_after = bridge.memory().rss_kib;
    rss_once_left.emplace_back(seconds_since_start(), rss_after);
    if (rss_after - rss_start <= static_cast<std::int64_t>(o.rss_margin_mib * 1024)) break;
  }
  const bool bridge_alive = bridge.running();
  const auto memory = bridge.memory();

  if (!o.picture.empty()) {
    bench::Chart chart;
    chart.title = "quorvel-soak --scenario " + o.scenario + ", " + std::to_string(o.seconds) +
                  " s of traffic, then every peer leaves";
    chart.x_label = "seconds since the traffic started";
    chart.y_label = "MiB";
    // Where it stood before the traffic, so that what comes back shows.
    chart.add("bridge resident set", 0, rss_start / 1024.0);
    chart.add("largest reader backlog", 0, 0);
    for (const auto& sample : samples) {
      chart.add("bridge resident set", sample.at_s, sample.rss_kib / 1024.0);
      chart.add("largest reader backlog", sample.at_s, sample.backlog_kib / 1024.0);
    }
    for (const auto& [at, rss_kib] : rss_once_left)
      chart.add("bridge resident set", at, rss_kib / 1024.0);
    const std::string failed = bench::draw_svg(chart, o.picture);
    if (!failed.empty()) std::fprintf(stderr, "quorvel-soak: no picture: %s\n", failed.c_str());
  }

  std::printf("quorvel-soak: %s, %d s of traffic\n", o.scenario.c_str(), o.seconds);
  std::printf("\nresident set (MiB) and the largest reader's backlog (MiB), every 5 s:\n");
  for (std::size_t i = 4; i < samples.size(); i += 5)
    std::printf("  %6.1f s  rss %8.1f  backlog %8.1f\n", samples[i].at_s,
                samples[i].rss_kib / 1024.0, samples[i].backlog_kib / 1024.0);
  std::printf("\nrss before traffic %.1f MiB, peak %.1f MiB, after every peer left %.1f MiB\n",
              rss_start / 1024.0, memory.hwm_kib / 1024.0, rss_after / 1024.0);
  std::printf("largest backlog %.1f MiB; peak rss / largest backlog = %.2f\n",
              peak_backlog / 1048576.0,
              peak_backlog > 0 ? memory.hwm_kib * 1024.0 / static_cast<double>(peak_backlog) : 0);
  if (mixed)
    std::printf("master B joined %d times; %d churned connections (%d failed to join)\n",
                b_joins.load(), churned.load(), churn_failed.load());

  bool failed = !bridge_alive;
  std::printf("\n%-18s %10s %10s %8s %10s %12s  %s\n", "reader", "messages", "MiB", "lost",
              "disorder", "worst ms", "end");
  for (auto& r : readers) {
    auto& t = r->tally();
    std::printf("%-18s %10llu %10.1f %8llu %10llu %12.1f  %s\n", r->plan().name.c_str(),
                static_cast<unsigned long long>(t.messages.load()), t.bytes.load() / 1048576.0,
                static_cast<unsigned long long>(t.lost.load()),
                static_cast<unsigned long long>(t.disordered.load()), t.worst_delay_ns.load() / 1e6,
                t.ended ? (t.end_reason + " at " +
                           std::to_string((t.ended_ns - start_ns) / 1'000'000'000) + " s")
                              .c_str()
                        : "kept to the end");
    if (r->plan().judged && (t.lost || t.disordered || t.ended)) failed = true;
  }

  std::map<std::string, int> kinds;
  for (const auto& line : bridge.err_lines()) ++kinds[line_kind(line)];
  std::printf("\nlines on standard error by kind (the first one's time, from the start):\n");
  for (const auto& [kind, count] : kinds) {
    const auto first = first_line_at.find(kind);
    if (first != first_line_at.end())
      std::printf("  %5d  %6.1f s  %s\n", count, first->second, kind.c_str());
    else
      std::printf("  %5d  (at the end)  %s\n", count, kind.c_str());
  }
  if (!bridge_alive) std::printf("\nthe bridge died: %s\n", bridge.report().c_str());

  if (mixed && rss_after - rss_start > static_cast<std::int64_t>(o.rss_margin_mib * 1024)) {
    std::printf("\nFAIL: rss after the peers left is %.1f MiB above its start (margin %.1f)\n",
                (rss_after - rss_start) / 1024.0, o.rss_margin_mib);
    failed = true;
  }
  std::printf("\n%s\n", failed ? "soak: FAIL" : "soak: ok");
  return failed ? 1 : 0;
}
