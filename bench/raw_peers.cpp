// The raw master and subscribers (see raw_peers.hpp). The test kit's raw peer
// connects, accepts and does the handshakes (its bytes, its deadlines), then
// hands each socket over: the master writes with blocking sends bounded by the
// stall limit, and the subscribers' non-blocking sockets are served by a few
// threads, each waiting on its own epoll set and parsing with the kit's frame
// parser. Every wait has a bound, so a bridge that hangs or dies ends the run
// with a fault. For the fan-out latency a subscriber stamps each read with
// the time and keeps the stamp of each data message it completes.
#include "raw_peers.hpp"

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "bridge_process.hpp"
#include "message.hpp"
#include "raw_peer.hpp"
#include "report.hpp"

namespace bench {

namespace {

using test::RawPeer;

constexpr std::size_t kWrite = 256 * 1024;  // the master's writes, and a subscriber's reads
constexpr std::uint64_t kWarmUp = ~std::uint64_t{0};
constexpr std::uint64_t kRawMagic = 0x31574152'4e425651;  // "QVBNRAW1"
constexpr std::size_t kHeader = 16;                       // sequence and magic
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
// Thousands of orderly closes leave as many TIME_WAIT entries on our side,
// which the next target's connects must step over; past this many
// subscribers they are reset instead.
constexpr int kOrderlyCloses = 1000;
// Before the one-by-one data phase: warm-ups still on their way when no frame
// has arrived anywhere for this long.
constexpr auto kQuiet = std::chrono::milliseconds(200);
constexpr std::uint8_t kMore = 0x01, kCommand = 0x04;

// Reads errno, so it has to run before any call that may change it; connect_to builds its text
// before closing the socket for that reason.
std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// After the handshake the master writes with blocking sends, bounded by the
// stall limit, and the subscribers read non-blocking.
void set_timeouts(int fd, std::chrono::seconds limit) {
  const timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_blocking(int fd, bool blocking) {
  int nonblocking = blocking ? 0 : 1;
  ::ioctl(fd, FIONBIO, &nonblocking);
}

// The kit's raw peer does the handshakes and hands the socket over; a
// failure is its text.
template <class Step>
bool handshake(const std::string& who, std::string& error, Step&& step) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    error = who + ": " + e.what();
    return false;
  }
}

// The wire form of one message: its frame head for `size` bytes, then the
// sequence number, the magic and a filler.
std::size_t header_size(std::size_t size) {
  return RawPeer::frame_head(size).size();
}

void encode_message(std::uint8_t* out, std::size_t size, std::uint64_t seq) {
  const std::string head = RawPeer::frame_head(size);
  std::memcpy(out, head.data(), head.size());
  std::uint8_t* body = out + head.size();
  std::memcpy(body, &seq, 8);
  std::memcpy(body + 8, &kRawMagic, 8);
  for (std::size_t i = kHeader; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 3);
}

}  // namespace

// One subscriber's connection, read buffer and check.
struct RawSession::Subscriber {
  int fd = -1;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kWrite + 16);
  std::size_t fill = 0;
  std::uint64_t expected = 0;
  std::size_t size = 0;
  std::atomic<bool> warmed{false};  // read by the thread that sends the warm-ups
  bool done = false;
  bool ended = false;  // the stream closed or failed
  std::int64_t done_ns = 0;
  std::uint64_t next = 0;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t reordered = 0;
  std::uint64_t corrupt = 0;
  std::vector<std::int64_t> arrivals;  // with record_arrivals: when each data message was read

  // Consumes the whole frames in the buffer, read at `read_ns`; returns how
  // many.
  std::uint64_t parse(RawSession& session, std::int64_t read_ns) {
    std::uint64_t frames = 0;
    const std::uint64_t received_before = received;
    const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), fill);
    std::size_t at = 0;
    while (const auto frame = RawPeer::frame_at(bytes.substr(at))) {
      if (frame->size > kWrite) {  // never sent: the stream is broken
        ++corrupt;
        ended = true;
        break;
      }
      if (fill - at < frame->whole()) break;
      on_frame(session, frame->flags, buffer.data() + at + frame->head, frame->size, read_ns);
      at += frame->whole();
      ++frames;
    }
    if (at > 0) {
      std::memmove(buffer.data(), buffer.data() + at, fill - at);
      fill -= at;
    }
    if (received != received_before)
      session.received_.fetch_add(received - received_before, std::memory_order_relaxed);
    return frames;
  }

  void on_frame(RawSession& session, std::uint8_t flags, const std::uint8_t* body,
                std::size_t length, std::int64_t read_ns) {
    if (flags & kCommand) return;  // nothing a subscriber needs to answer
    std::uint64_t seq = 0, magic = 0;
    if ((flags & kMore) || length != size) {
      ++corrupt;
      return;
    }
    std::memcpy(&seq, body, 8);
    std::memcpy(&magic, body + 8, 8);
    if (magic != kRawMagic) {
      ++corrupt;
      return;
    }
    if (seq == kWarmUp) {
      if (received > 0) ++reordered;
      if (!warmed) {
        warmed = true;
        session.warmed_.fetch_add(1);
      }
      return;
    }
    if (seq < next || done) {
      ++reordered;
      return;
    }
    if (seq > next) lost += seq - next;
    if (seq < arrivals.size()) arrivals[seq] = read_ns;
    next = seq + 1;
    ++received;
    if (next == expected) {
      done = true;
      done_ns = now_ns();
      session.done_.fetch_add(1);
    }
  }
};

struct RawSession::Group {
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  std::thread thread;

  void receive(RawSession& session) {
    const int poll = epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(poll, EPOLL_CTL_ADD, subscribers[i]->fd, &ev);
    }
    const bool stamp = session.plan_.record_arrivals;
    epoll_event events[256];
    while (!session.stop_.load(std::memory_order_relaxed)) {
      // While a message of the one-by-one phase is on its way the readers do
      // not sleep between reads: a reader asleep is woken by the writer of
      // the socket, so a relay writing to thousands of subscribers would pay
      // a wake-up for many of them and the figure would be the readers'.
      const bool hot = stamp && session.in_flight_.load(std::memory_order_relaxed);
      const int n = epoll_wait(poll, events, 256, hot ? 0 : 50);
      for (int e = 0; e < n; ++e) {
        Subscriber& sub = *subscribers[events[e].data.u64];
        const ssize_t got =
            ::recv(sub.fd, sub.buffer.data() + sub.fill, sub.buffer.size() - sub.fill, 0);
        if (got > 0) {
          sub.fill += static_cast<std::size_t>(got);
          session.frames_.fetch_add(sub.parse(session, stamp ? now_ns() : 0),
                                    std::memory_order_relaxed);
        }
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR) || sub.ended) {
          sub.ended = true;
          epoll_ctl(poll, EPOLL_CTL_DEL, sub.fd, nullptr);
        }
      }
    }
    ::close(poll);
  }
};

RawSession::RawSession(bool via_bridge, const RawPlan& plan)
    : via_bridge_(via_bridge), plan_(plan), subscribers_(plan.slaves + 1) {
  const int groups = std::min(std::max(1, plan.readers), subscribers_);
  for (int g = 0; g < groups; ++g) groups_.push_back(std::make_unique<Group>());
}

RawSession::~RawSession() {
  stop_groups();
  if (master_ >= 0) ::shutdown(master_, SHUT_RDWR);
  if (master_drain_.joinable()) master_drain_.join();
  if (master_ >= 0) ::close(master_);
  for (int fd : floor_fds_) ::close(fd);
  const linger reset{1, 0};
  for (auto& group : groups_) {
    for (auto& sub : group->subscribers) {
      if (subscribers_ > kOrderlyCloses)
        setsockopt(sub->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(sub->fd);
    }
  }
}

// Called by run() and again by the destructor; the second call finds nothing to join.
void RawSession::stop_groups() {
  stop_.store(true);
  for (auto& group : groups_)
    if (group->thread.joinable()) group->thread.join();
}

// Blocks until everything is handed to the kernel. The EAGAIN text relies on warm_up() having set
// the socket's timeout to the stall limit.
bool RawSession::write_all(int fd, const std::uint8_t* data, std::size_t size, std::string& error) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = errno == EAGAIN ? "the master could not write for " +
                                    std::to_string(plan_.stall_limit.count()) + " s"
                              : errno_text("the master's send");
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Through the bridge the master writes once. On the floor it does the fan-out itself, one
// connection after the other, so a subscriber that does not read holds up those behind it.
bool RawSession::send_everywhere(const std::uint8_t* data, std::size_t size, std::string& error) {
  if (via_bridge_) return write_all(master_, data, size, error);
  for (int fd : floor_fds_)
    if (!write_all(fd, data, size, error)) return false;
  return true;
}

bool RawSession::warm_up(std::string& error) {
  std::vector<int> fds;
  auto adopt = [&](int fd) {
    auto sub = std::make_unique<Subscriber>();
    sub->fd = fd;
    sub->expected = plan_.messages;
    sub->size = plan_.size;
    if (plan_.record_arrivals) sub->arrivals.assign(plan_.messages, -1);
    all_.push_back(sub.get());
    groups_[fds.size() % groups_.size()]->subscribers.push_back(std::move(sub));
    fds.push_back(fd);
  };

  if (via_bridge_) {
    if (!handshake("master", error, [&] {
          RawPeer master(test::kMasterPort);
          master.join_as("PUB", kHandshakeLimit);
          master_ = master.release();
        }))
      return false;
    set_blocking(master_, true);
    set_timeouts(master_, plan_.stall_limit);
    // The bridge subscribes; nothing it sends needs an answer.
    master_drain_ = std::thread([fd = master_] {
      std::vector<char> sink(4096);
      while (true) {
        const ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
      }
    });
    // One at a time, so that the bridge's backlog never holds more than
    // one; bounded in all by the connect limit.
    const auto give_up = std::chrono::steady_clock::now() + plan_.connect_limit;
    for (int i = 0; i < subscribers_; ++i) {
      if (std::chrono::steady_clock::now() > give_up) {
        out_of_time_ = true;
        error = "only " + std::to_string(i) + " of " + std::to_string(subscribers_) +
                " subscribers had joined after " + std::to_string(plan_.connect_limit.count()) +
                " s";
        return false;
      }
      if (!handshake("subscriber " + std::to_string(i), error, [&] {
            RawPeer sub(i < plan_.slaves ? test::kSlavesPort : test::kDashPort);
            sub.join_as("SUB", kHandshakeLimit);
            sub.subscribe("");
            adopt(sub.release());
          }))
        return false;
    }
  } else {
    // Every subscriber connects (the backlog takes them), the master accepts
    // each and greets it with its READY at once; then each subscriber joins
    // and subscribes, and the master reads what each sent, so no step waits
    // on a peer that has not been served yet.
    if (!handshake("floor", error, [&] {
          test::RawListener listener(0, 0, 1024);
          std::vector<RawPeer> subs, accepted;
          for (int i = 0; i < subscribers_; ++i) subs.emplace_back(listener.port());
          for (int i = 0; i < subscribers_; ++i) {
            auto peer = listener.accept(kHandshakeLimit);
            if (!peer) throw std::runtime_error("accept timed out");
            peer->send(RawPeer::greeting() + RawPeer::ready("PUB"));
            accepted.push_back(std::move(*peer));
          }
          for (auto& sub : subs) {
            sub.join_as("SUB", kHandshakeLimit);
            sub.subscribe("");
          }
          for (auto& peer : accepted) {
            const bool greeted = peer.read(64, kHandshakeLimit).size() == 64;
            const auto ready = greeted ? peer.read_frame(kHandshakeLimit) : std::nullopt;
            const auto subscription = ready ? peer.read_frame(kHandshakeLimit) : std::nullopt;
            if (!subscription) throw std::runtime_error("master: " + peer.short_read());
          }
          for (auto& sub : subs) adopt(sub.release());
          for (auto& peer : accepted) floor_fds_.push_back(peer.release());
        }))
      return false;
    for (int fd : floor_fds_) {
      set_blocking(fd, true);
      set_timeouts(fd, plan_.stall_limit);
    }
  }
  for (int fd : fds) set_blocking(fd, false);
  for (auto& group : groups_)
    group->thread = std::thread([this, g = group.get()] { g->receive(*this); });

  std::vector<std::uint8_t> warm(header_size(plan_.size) + plan_.size);
  encode_message(warm.data(), plan_.size, kWarmUp);
  const test::Joined joined = test::wait_until_subscribed({
      .receivers = all_.size(),
      .probe = [&](int) { send_everywhere(warm.data(), warm.size(), error); },
      .reached = [&](std::size_t i) { return all_[i]->warmed.load(); },
      .stop = [&] { return error; },
      .pace = plan_.warm_up_pace,
      .deadline = plan_.connect_limit,
  });
  if (joined) return true;
  if (joined.stopped.empty()) out_of_time_ = true;
  if (joined.stopped.empty())
    error = "only " + std::to_string(warmed_.load()) + " of " + std::to_string(subscribers_) +
            " subscribers saw a warm-up within " + std::to_string(plan_.connect_limit.count()) +
            " s";
  return false;
}

Outcome RawSession::not_connected(const std::string& error) const {
  return Outcome::not_connected(subscribers_, plan_.messages, error);
}

Outcome RawSession::run(const std::function<void()>& at_start, const std::function<void()>& at_end,
                        const std::function<void()>& at_half) {
  Outcome out;
  out.connected = true;
  out.subscribers = subscribers_;
  out.messages = plan_.messages;

  // One chunk of whole messages, encoded once; only the sequence numbers
  // change from one write to the next.
  const std::size_t wire = header_size(plan_.size) + plan_.size;
  const std::size_t per_chunk = std::max<std::size_t>(1, kWrite / wire);
  std::vector<std::uint8_t> chunk(per_chunk * wire);
  for (std::size_t i = 0; i < per_chunk; ++i)
    encode_message(chunk.data() + i * wire, plan_.size, 0);
  const std::size_t seq_at = header_size(plan_.size);

  std::string error;
  at_start();
  const std::int64_t start = now_ns();
  bool halfway = false;
  for (std::uint64_t seq = 0; seq < plan_.messages && error.empty();) {
    if (!halfway && seq >= plan_.messages / 2) {
      halfway = true;
      if (plan_.pause_at_half) {
        // Every subscriber has the first half, or the run has stalled (the
        // wait below then says so).
        const std::uint64_t whole = seq * static_cast<std::uint64_t>(subscribers_);
        std::uint64_t seen = received_.load();
        std::int64_t last_progress = now_ns();
        while (seen < whole &&
               now_ns() - last_progress < std::chrono::nanoseconds(plan_.stall_limit).count()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          const std::uint64_t now_seen = received_.load();
          if (now_seen != seen) last_progress = now_ns();
          seen = now_seen;
        }
      }
      if (at_half) at_half();
    }
    // No chunk crosses the half, so that each half is exactly half.
    const std::uint64_t until = seq < plan_.messages / 2 ? plan_.messages / 2 : plan_.messages;
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(per_chunk, until - seq));
    for (std::size_t i = 0; i < count; ++i, ++seq)
      std::memcpy(chunk.data() + i * wire + seq_at, &seq, 8);
    send_everywhere(chunk.data(), count * wire, error);
  }
  const std::int64_t sent = now_ns();
  out.send_seconds = static_cast<double>(sent - start) / 1e9;

  // No limit in all: a bridge that keeps delivering is waited for.
  const bool stalled =
      error.empty() && wait_for_subscribers([&] { return done_.load() >= subscribers_; },
                                            [&] { return frames_.load(); }, plan_.stall_limit,
                                            std::chrono::nanoseconds::max(),
                                            std::chrono::milliseconds(1)) == Finish::stalled;
  at_end();
  stop_groups();

  std::uint64_t lost = 0, reordered = 0, corrupt = 0;
  int incomplete = 0, ended = 0;
  std::int64_t slowest = start;
  for (auto& group : groups_) {
    for (auto& sub : group->subscribers) {
      if (!sub->done && sub->expected > sub->next) sub->lost += sub->expected - sub->next;
      lost += sub->lost;
      reordered += sub->reordered;
      corrupt += sub->corrupt;
      if (!sub->done) ++incomplete;
      if (!sub->done && sub->ended) ++ended;
      slowest = std::max(slowest, sub->done_ns);
    }
  }
  out.slowest_seconds = static_cast<double>(slowest - start) / 1e9;
  out.lost = lost;
  out.add_stream_faults(lost, reordered, corrupt);
  if (!error.empty()) out.add_fault("STALLED (" + error + ")");
  if (stalled || ended > 0)
    out.add_fault("STALLED (" + std::to_string(incomplete) + " of " + std::to_string(subscribers_) +
                  " subscribers unfinished, " + std::to_string(ended) + " of them closed, after " +
                  std::to_string(plan_.stall_limit.count()) + " s without a message)");
  return out;
}

Outcome RawSession::run_one_by_one(std::chrono::milliseconds gap, std::chrono::seconds limit,
                                   Spread& spread) {
  Outcome out;
  out.connected = true;
  out.subscribers = subscribers_;
  out.messages = plan_.messages;
  const auto stall = std::chrono::nanoseconds(plan_.stall_limit).count();
  const auto subscribers = static_cast<std::uint64_t>(subscribers_);

  // The warm-ups sent every pace until the last subscriber had one may still
  // be on their way to the others; the first message waits for them.
  {
    std::uint64_t seen = frames_.load();
    std::int64_t changed = now_ns();
    const std::int64_t give_up = changed + stall;
    while (now_ns() - changed < std::chrono::nanoseconds(kQuiet).count() && now_ns() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (const std::uint64_t now_seen = frames_.load(); now_seen != seen) {
        seen = now_seen;
        changed = now_ns();
      }
    }
  }

  std::vector<std::uint8_t> message(header_size(plan_.size) + plan_.size);
  const std::size_t seq_at = header_size(plan_.size);
  encode_message(message.data(), plan_.size, 0);
  std::vector<std::int64_t> written(plan_.messages, 0);
  std::string error;
  bool stalled = false, too_long = false;
  const std::int64_t start = now_ns();
  const std::int64_t end_by = start + std::chrono::nanoseconds(limit).count();
  std::uint64_t seq = 0;
  for (; seq < plan_.messages && error.empty(); ++seq) {
    if (now_ns() > end_by) {
      too_long = true;
      break;
    }
    std::memcpy(message.data() + seq_at, &seq, 8);
    in_flight_.store(true);
    written[seq] = now_ns();
    if (!send_everywhere(message.data(), message.size(), error)) break;
    // The master's polling costs the measured path nothing: the times are
    // taken by the readers as they read.
    const std::uint64_t whole = (seq + 1) * subscribers;
    while (received_.load(std::memory_order_relaxed) < whole && now_ns() - written[seq] < stall)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    in_flight_.store(false);
    if (received_.load() < whole) {
      stalled = true;
      break;
    }
    std::this_thread::sleep_for(gap);
  }
  out.send_seconds = static_cast<double>(now_ns() - start) / 1e9;
  const std::uint64_t reached = received_.load() - seq * subscribers;
  stop_groups();

  std::uint64_t lost = 0, reordered = 0, corrupt = 0;
  std::vector<std::int64_t> delays(static_cast<std::size_t>(subscribers_));
  for (std::uint64_t m = 0; m < seq; ++m) {
    std::size_t at = 0;
    for (const Subscriber* sub : all_) delays[at++] = sub->arrivals[m] - written[m];
    std::sort(delays.begin(), delays.end());
    spread.last_ns.push_back(delays.back());
    spread.median_ns.push_back(quantile(delays, 0.5));
  }
  for (const Subscriber* sub : all_) {
    reordered += sub->reordered;
    corrupt += sub->corrupt;
    // Only what was sent can be missing; the messages never sent are not lost.
    const std::uint64_t sent = stalled ? seq + 1 : seq;
    if (sub->next < sent) lost += sent - sub->next;
  }
  out.lost = lost;
  out.add_stream_faults(stalled ? 0 : lost, reordered, corrupt);
  if (!error.empty()) out.add_fault("STALLED (" + error + ")");
  if (stalled)
    out.add_fault("STALLED (message " + std::to_string(seq) + " had reached " +
                  std::to_string(reached) + " of " + std::to_string(subscribers_) +
                  " subscribers " + std::to_string(plan_.stall_limit.count()) +
                  " s after its write)");
  if (too_long && out.fault.empty())
    out.fault = "n/a (the data phase passed its limit of " + std::to_string(limit.count()) +
                " s after " + std::to_string(seq) + " of " + std::to_string(plan_.messages) +
                " messages)";
  return out;
}

}  // namespace bench
