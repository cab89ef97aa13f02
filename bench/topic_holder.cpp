// The topic holder (see topic_holder.hpp): a ZMTP 3.0 client handshake
// written out byte by byte, the subscriptions in one stream of frames, then a
// reader that parses frames from a buffer until it is told to stop.
#include "topic_holder.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace bench {

namespace {

// Handshake and acknowledgement waits; a bridge that takes longer is broken.
constexpr int kLimitMs = 30'000;
// How often the reader looks whether it should stop.
constexpr int kPollMs = 50;

std::string greeting() {
  std::string g(64, '\0');
  g[0] = '\xFF';
  g[9] = '\x7F';
  g[10] = 3;  // ZMTP 3.0, the version the bridge speaks
  std::memcpy(&g[12], "NULL", 4);
  return g;  // as-server 0 at byte 32, filler zero
}

// One frame: flags, then a short or long size, then the body.
void append_frame(std::string& out, std::uint8_t flags, const std::string& body) {
  if (body.size() <= 255) {
    out += static_cast<char>(flags);
    out += static_cast<char>(body.size());
  } else {
    out += static_cast<char>(flags | 0x02);
    for (int shift = 56; shift >= 0; shift -= 8)
      out += static_cast<char>(static_cast<std::uint64_t>(body.size()) >> shift);
  }
  out += body;
}

// The NULL mechanism's READY command announcing a SUB.
std::string ready_command() {
  const std::string name = "Socket-Type";
  const std::string value = "SUB";
  std::string body = "\x05READY";
  body += static_cast<char>(name.size());
  body += name;
  body += std::string(3, '\0') + static_cast<char>(value.size());
  body += value;
  std::string out;
  append_frame(out, 0x04, body);
  return out;
}

std::string subscription(char action, const std::string& topic) {
  std::string out;
  append_frame(out, 0x00, std::string(1, action) + topic);
  return out;
}

bool write_all(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t size = data.size();
  while (size > 0) {
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Frames parsed from the front of a byte buffer, as they arrive.
struct FrameReader {
  std::string buffer;
  std::size_t at = 0;

  // The next whole frame, if the buffer holds one.
  bool next(std::uint8_t& flags, std::string& body) {
    const std::size_t left = buffer.size() - at;
    if (left < 2) return false;
    flags = static_cast<std::uint8_t>(buffer[at]);
    std::uint64_t size = static_cast<std::uint8_t>(buffer[at + 1]);
    std::size_t header = 2;
    if (flags & 0x02) {
      if (left < 9) return false;
      size = 0;
      for (std::size_t i = 1; i <= 8; ++i)
        size = size << 8 | static_cast<std::uint8_t>(buffer[at + i]);
      header = 9;
    }
    if (left - header < size) return false;
    body.assign(buffer, at + header, size);
    at += header + size;
    if (at == buffer.size()) {
      buffer.clear();
      at = 0;
    }
    return true;
  }
};

}  // namespace

TopicHolder::TopicHolder(std::uint16_t port, std::vector<std::string> topics, std::string marker) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  thread_ = std::thread([this, port, topics = std::move(topics), marker = std::move(marker)] {
    run(port, topics, marker);
  });
}

TopicHolder::~TopicHolder() {
  stop_ = true;
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // unblocks a write still in progress
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

std::string TopicHolder::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void TopicHolder::fail(std::string why) {
  {
    std::lock_guard lock(mutex_);
    error_ = std::move(why);
  }
  failed_ = true;
}

void TopicHolder::run(std::uint16_t port, std::vector<std::string> topics, std::string marker) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(std::string("connect: ") + std::strerror(errno));

  FrameReader reader;
  // Reads until `done` says the buffer holds what is wanted, within the limit.
  // Returns the reason it stopped early, or an empty string.
  auto read_until = [&](auto done, int limit_ms) -> std::string {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done()) {
      if (stop_) return "stopped";
      if (std::chrono::steady_clock::now() > deadline) return "timed out";
      pollfd pfd{fd_, POLLIN, 0};
      const int r = poll(&pfd, 1, kPollMs);
      if (r < 0 && errno != EINTR) return std::string("poll: ") + std::strerror(errno);
      if (r <= 0) continue;
      char chunk[1 << 16];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return "the bridge closed the connection";
      if (n < 0) return std::string("recv: ") + std::strerror(errno);
      reader.buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return {};
  };

  if (!write_all(fd_, greeting())) return fail("cannot send greeting");
  if (auto why = read_until([&] { return reader.buffer.size() >= 64; }, kLimitMs); !why.empty())
    return fail("greeting: " + why);
  if (reader.buffer[0] != '\xFF' || reader.buffer[9] != '\x7F' || reader.buffer[10] < 3)
    return fail("peer greeting is not ZMTP 3");
  reader.buffer.erase(0, 64);

  std::string stream = ready_command();
  for (const auto& topic : topics) stream += subscription('\x01', topic);
  stream += subscription('\x01', marker);
  topics.clear();
  if (!write_all(fd_, stream)) return fail("cannot send the subscriptions");
  stream.clear();

  // Written is not yet received: wait until the bridge's side has acknowledged
  // every byte, so that the wait for the marker has only the bridge's own
  // work left to cover.
  const auto acked_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
  for (int unacked = 1; unacked > 0;) {
    if (stop_) return;
    if (ioctl(fd_, SIOCOUTQ, &unacked) != 0)
      return fail(std::string("SIOCOUTQ: ") + std::strerror(errno));
    if (std::chrono::steady_clock::now() > acked_by) return fail("subscriptions not acknowledged");
    if (unacked > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sent_ = true;

  // The peer's READY, then messages: the first whole one is for the marker.
  std::uint8_t flags = 0;
  std::string body;
  bool ready_seen = false;
  bool cancelled = false;
  for (;;) {
    while (reader.next(flags, body)) {
      if (flags & 0x04) {  // a command: READY first, heartbeats after
        if (!ready_seen && body.compare(0, 6, "\x05READY") != 0)
          return fail("peer did not send READY");
        ready_seen = true;
        continue;
      }
      if (flags & 0x01) continue;  // counted at its last frame
      if (!cancelled) {
        if (!write_all(fd_, subscription('\x00', marker))) return fail("cannot cancel the marker");
        cancelled = true;
        in_place_ = true;
      } else {
        ++after_cancel_;
      }
    }
    const std::size_t have = reader.buffer.size() - reader.at;
    const std::string why = read_until([&] { return reader.buffer.size() - reader.at > have; },
                                       cancelled ? 1 << 30 : kLimitMs);
    if (why == "stopped") return;
    if (!why.empty())
      return fail((cancelled ? "after the marker: " : "waiting for the marker: ") + why);
  }
}

}  // namespace bench
