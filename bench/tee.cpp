// The tee: the machine's own limit for the raw-peer workload, the fourth
// target beside our bridge, the baseline and the floor. One thread and one
// epoll set: it listens on 5567 (masters) and on 5568 and 5569
// (subscribers), does the ZMTP 3.0 NULL handshake with each peer (the kit's
// greeting and READY), subscribes every master to everything, and from then
// on copies the bytes a master sends, unparsed, to every subscriber that has
// joined. It reads no subscription (the workload's subscribers take
// everything) and parses no message, so a subscriber must have joined before
// the first byte meant for it: the tee sends its READY only once it has the
// subscriber's, so a subscriber whose handshake is over has joined, and the
// workload's master sends nothing before every subscriber's handshake is
// over. Two masters' streams would interleave at read boundaries, so the
// workload has one. It exists only for the benchmark and is never shipped.
//
// A read of up to 256 KiB (the size of the workload master's writes) is one
// chunk, written to every subscriber from the same memory; what a socket does
// not take at once waits in that subscriber's queue as a reference to the
// chunk. While a subscriber has more than kBacklog queued, the masters are
// not read, so TCP slows them instead of the tee's memory growing.
//
// QUORVEL_TEE_WRITERS=n (n > 1) writes each chunk on n threads, each to its
// share of the subscribers (the main thread takes one share): the limit for
// a relay that spreads a large fan-out's sends over n cores. The writers
// only send; queueing what a socket did not take, and ending a subscriber,
// stay on the main thread, after every share of the chunk is written.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge_process.hpp"
#include "raw_peer.hpp"

namespace {

using test::RawPeer;

constexpr std::size_t kRead = 256 * 1024;      // one read from a master, one chunk
constexpr std::size_t kBacklog = 4 << 20;      // a subscriber's queue past which masters wait
constexpr std::size_t kHandshake = 64 + 4096;  // a greeting and a READY of at most 4 KiB
constexpr int kGather = 64;                    // chunks per writev

// One read's bytes, shared by every subscriber's queue that holds them.
struct Chunk {
  char bytes[kRead];
  std::size_t size = 0;
  int refs = 0;
};

enum class Kind { master_port, subscriber_port, master, subscriber };

struct Pending {
  Chunk* chunk;
  std::size_t at;  // what is already written
};

struct Peer {
  Peer(Kind kind, int fd) : kind(kind), fd(fd) {}
  Kind kind;
  int fd;
  bool joined = false;
  bool ended = false;  // closed; deleted once the batch of events it may be in is done
  std::string hello;   // the handshake read so far
  std::deque<Pending> queue;
  std::size_t queued = 0;  // bytes
  bool watching_output = false;
  // A writer thread's send of the chunk being delivered: what it took, or
  // the errno of its failure; unsent if the subscriber had a queue.
  bool sent_directly = false;
  ssize_t sent = 0;
  int send_error = 0;
};

class Tee {
 public:
  explicit Tee(int writers)
      : epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        writers_(std::max(writers, 1)),
        offered_(writers_),
        written_(writers_) {
    // Never joined: the tee ends by a signal.
    for (int w = 1; w < writers_; ++w) std::thread([this, w] { write_shares(w); }).detach();
  }

  // Listens on 127.0.0.1:`port` (the workload's peers are all local); false,
  // with a line, if it cannot.
  bool listen(std::uint16_t port, Kind kind) {
    try {
      auto& listener = listeners_.emplace_back(std::make_unique<test::RawListener>(port, 0, 4096));
      watch(new Peer(kind, listener->fd()), EPOLLIN, EPOLL_CTL_ADD);
      return true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quorvel-tee: %s\n", e.what());
      return false;
    }
  }

  void run() {
    epoll_event events[256];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 256, -1);
      for (int i = 0; i < n; ++i) {
        Peer* peer = static_cast<Peer*>(events[i].data.ptr);
        if (peer->kind == Kind::master_port || peer->kind == Kind::subscriber_port) {
          accept_all(*peer);
          continue;
        }
        if (peer->ended) continue;  // earlier in this batch
        if (events[i].events & EPOLLOUT) flush(*peer);
        if (!peer->ended && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) readable(*peer);
      }
      for (Peer* peer : gone_) delete peer;
      gone_.clear();
    }
  }

 private:
  void watch(Peer* peer, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = peer;
    ::epoll_ctl(epoll_, op, peer->fd, &ev);
  }

  std::uint32_t events_of(const Peer& peer) const {
    std::uint32_t events = peer.watching_output ? std::uint32_t{EPOLLOUT} : 0;
    if (peer.kind == Kind::subscriber || !peer.joined || paused_ == 0) events |= EPOLLIN;
    return events;
  }

  void accept_all(Peer& port) {
    for (;;) {
      const int fd = ::accept4(port.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // none left, or none to be had now (descriptors run out)
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto* peer = new Peer(port.kind == Kind::master_port ? Kind::master : Kind::subscriber, fd);
      watch(peer, EPOLLIN, EPOLL_CTL_ADD);
      if (!say(*peer, RawPeer::greeting())) end(*peer);
    }
  }

  // Handshake bytes are few and the socket new, so they go in one send.
  bool say(Peer& peer, const std::string& bytes) {
    return ::send(peer.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  void readable(Peer& peer) {
    if (peer.joined && peer.kind == Kind::master) return read_master(peer);
    char scratch[4096];
    const ssize_t got = ::recv(peer.fd, scratch, sizeof scratch, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return end(peer);
    if (got < 0 || peer.joined) return;  // a joined subscriber's subscriptions are not read
    peer.hello.append(scratch, static_cast<std::size_t>(got));
    handshake(peer);
  }

  // The peer's greeting, then its READY: then ours, and it has joined.
  void handshake(Peer& peer) {
    const std::string_view hello = peer.hello;
    if (hello.size() < 64) return;
    if (static_cast<unsigned char>(hello[0]) != 0xFF || hello[9] != 0x7F || hello[10] < 3)
      return end(peer);
    const auto ready = RawPeer::frame_at(hello.substr(64));
    if (!ready || hello.size() < 64 + ready->whole()) {
      if (hello.size() > kHandshake) end(peer);
      return;
    }
    const std::string_view body = hello.substr(64 + ready->head, ready->size);
    if (!ready->command() || !body.starts_with("\x05READY")) return end(peer);
    const std::string_view rest = hello.substr(64 + ready->whole());
    peer.joined = true;
    if (peer.kind == Kind::master) {
      if (!say(peer, RawPeer::ready("SUB") + RawPeer::frame("\x01"))) return end(peer);
      if (!rest.empty()) {
        Chunk* chunk = take_chunk();
        chunk->size = std::min(rest.size(), kRead);
        std::memcpy(chunk->bytes, rest.data(), chunk->size);
        deliver(chunk);
      }
      if (paused_ > 0) watch(&peer, events_of(peer), EPOLL_CTL_MOD);
      masters_.push_back(&peer);
    } else {
      if (!say(peer, RawPeer::ready("PUB"))) return end(peer);
      subscribers_.push_back(&peer);
    }
    peer.hello = std::string();
  }

  void read_master(Peer& master) {
    Chunk* chunk = take_chunk();
    const ssize_t got = ::recv(master.fd, chunk->bytes, kRead, 0);
    if (got <= 0) {
      give_back(chunk);
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) end(master);
      return;
    }
    chunk->size = static_cast<std::size_t>(got);
    deliver(chunk);
  }

  // Writes the chunk to every subscriber whose queue is empty, and queues
  // it behind the others.
  void deliver(Chunk* chunk) {
    if (writers_ > 1) return deliver_on_writers(chunk);
    ++chunk->refs;  // held while delivering
    for (std::size_t i = 0; i < subscribers_.size(); ++i) {
      Peer& sub = *subscribers_[i];
      std::size_t at = 0;
      if (sub.queue.empty()) {
        const ssize_t sent = ::send(sub.fd, chunk->bytes, chunk->size, MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EINTR) {
          end(sub);
          --i;  // end() moved the last subscriber here
          continue;
        }
        at = sent > 0 ? static_cast<std::size_t>(sent) : 0;
        if (at == chunk->size) continue;
      }
      ++chunk->refs;
      sub.queue.push_back({chunk, at});
      queue_grew(sub, chunk->size - at);
    }
    give_back(chunk);
  }

  // The same, the sends shared out between the writer threads.
  void deliver_on_writers(Chunk* chunk) {
    ++chunk->refs;
    delivering_ = chunk;
    offered_.arrive_and_wait();
    send_share(0);
    written_.arrive_and_wait();
    std::vector<Peer*>& ending = ending_;
    ending.clear();
    for (Peer* sub : subscribers_) {
      std::size_t at = 0;
      if (sub->sent_directly) {
        if (sub->sent < 0 && sub->send_error != EAGAIN && sub->send_error != EINTR) {
          ending.push_back(sub);
          continue;
        }
        at = sub->sent > 0 ? static_cast<std::size_t>(sub->sent) : 0;
        if (at == chunk->size) continue;
      }
      ++chunk->refs;
      sub->queue.push_back({chunk, at});
      queue_grew(*sub, chunk->size - at);
    }
    for (Peer* sub : ending) end(*sub);
    give_back(chunk);
  }

  void write_shares(int writer) {
    for (;;) {
      offered_.arrive_and_wait();
      send_share(writer);
      written_.arrive_and_wait();
    }
  }

  void send_share(int writer) {
    const Chunk& chunk = *delivering_;
    const std::size_t n = subscribers_.size();
    const std::size_t begin = n * static_cast<std::size_t>(writer) / writers_;
    const std::size_t end = n * static_cast<std::size_t>(writer + 1) / writers_;
    for (std::size_t i = begin; i < end; ++i) {
      Peer& sub = *subscribers_[i];
      sub.sent_directly = sub.queue.empty();
      if (!sub.sent_directly) continue;
      sub.sent = ::send(sub.fd, chunk.bytes, chunk.size, MSG_NOSIGNAL);
      sub.send_error = sub.sent < 0 ? errno : 0;
    }
  }

  void queue_grew(Peer& sub, std::size_t bytes) {
    const bool was_over = sub.queued > kBacklog;
    sub.queued += bytes;
    if (!sub.watching_output) {
      sub.watching_output = true;
      watch(&sub, events_of(sub), EPOLL_CTL_MOD);
    }
    if (!was_over && sub.queued > kBacklog && paused_++ == 0)
      for (Peer* master : masters_) watch(master, events_of(*master), EPOLL_CTL_MOD);
  }

  void queue_shrank(Peer& sub, std::size_t bytes) {
    const bool was_over = sub.queued > kBacklog;
    sub.queued -= bytes;
    if (was_over && sub.queued <= kBacklog && --paused_ == 0)
      for (Peer* master : masters_) watch(master, events_of(*master), EPOLL_CTL_MOD);
  }

  void flush(Peer& sub) {
    iovec parts[kGather];
    int count = 0;
    for (auto it = sub.queue.begin(); it != sub.queue.end() && count < kGather; ++it, ++count)
      parts[count] = {it->chunk->bytes + it->at, it->chunk->size - it->at};
    const ssize_t sent = count > 0 ? ::writev(sub.fd, parts, count) : 0;
    if (sent < 0) {
      if (errno != EAGAIN && errno != EINTR) end(sub);
      return;
    }
    std::size_t left = static_cast<std::size_t>(sent);
    while (left > 0) {
      Pending& first = sub.queue.front();
      const std::size_t rest = first.chunk->size - first.at;
      if (left < rest) {
        first.at += left;
        break;
      }
      left -= rest;
      give_back(first.chunk);
      sub.queue.pop_front();
    }
    queue_shrank(sub, static_cast<std::size_t>(sent));
    if (sub.queue.empty()) {
      sub.watching_output = false;
      watch(&sub, events_of(sub), EPOLL_CTL_MOD);
    }
  }

  void end(Peer& peer) {
    if (peer.ended) return;
    peer.ended = true;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, peer.fd, nullptr);
    ::close(peer.fd);
    if (peer.queued > kBacklog && --paused_ == 0)
      for (Peer* master : masters_) watch(master, events_of(*master), EPOLL_CTL_MOD);
    for (const Pending& pending : peer.queue) give_back(pending.chunk);
    peer.queue.clear();
    auto& list = peer.kind == Kind::master ? masters_ : subscribers_;
    if (auto it = std::find(list.begin(), list.end(), &peer); it != list.end()) {
      *it = list.back();
      list.pop_back();
    }
    gone_.push_back(&peer);
  }

  Chunk* take_chunk() {
    if (spare_.empty()) return new Chunk;
    Chunk* chunk = spare_.back();
    spare_.pop_back();
    return chunk;
  }

  void give_back(Chunk* chunk) {
    if (--chunk->refs <= 0) {
      chunk->refs = 0;
      spare_.push_back(chunk);
    }
  }

  int epoll_;
  std::vector<std::unique_ptr<test::RawListener>> listeners_;
  std::vector<Peer*> masters_;
  std::vector<Peer*> subscribers_;
  std::vector<Peer*> gone_;
  std::vector<Chunk*> spare_;
  int paused_ = 0;  // subscribers over kBacklog

  const int writers_;
  std::barrier<> offered_;  // a chunk is there to write
  std::barrier<> written_;  // every share of it is written
  Chunk* delivering_ = nullptr;
  std::vector<Peer*> ending_;
};

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const char* writers = std::getenv("QUORVEL_TEE_WRITERS");
  Tee tee(writers != nullptr ? std::atoi(writers) : 1);
  if (!tee.listen(test::kMasterPort, Kind::master_port) ||
      !tee.listen(test::kSlavesPort, Kind::subscriber_port) ||
      !tee.listen(test::kDashPort, Kind::subscriber_port))
    return 1;
  // The banner the harness waits for, as every target of the benchmark prints it.
  std::fwrite(test::kBanner.data(), 1, test::kBanner.size(), stdout);
  std::fflush(stdout);
  tee.run();
}
