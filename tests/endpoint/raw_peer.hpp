// A peer made of a plain TCP socket, for tests that must see or send exact
// bytes: greetings, READY commands, frames cut at any point. Every read and
// write has a deadline, so a test fails instead of hanging. Every wait goes
// through wait_ready(), which keeps the messaging layer's event loop going
// when the layer runs in the test's own thread (see set_wait_hook()).
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test {

using namespace std::chrono_literals;

// What a test does while it waits: nothing by default; on the thread that
// drives the messaging layer, a slice of the layer's loop. Other threads of a
// test never run the loop.
inline std::function<void(std::chrono::milliseconds)>& wait_hook() {
  static thread_local std::function<void(std::chrono::milliseconds)> hook;
  return hook;
}
inline void set_wait_hook(std::function<void(std::chrono::milliseconds)> hook) {
  wait_hook() = std::move(hook);
}

// Waits until `fd` has one of `events` or the deadline passes; whether it has.
inline bool wait_ready(int fd, short events, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    if (!wait_hook()) return ::poll(&p, 1, static_cast<int>(std::max(left.count(), 0L))) > 0;
    if (::poll(&p, 1, 0) > 0) return true;
    if (left.count() <= 0) return false;
    wait_hook()(std::min(left, std::chrono::milliseconds(1)));
  }
}

class RawPeer {
 public:
  // Connects to 127.0.0.1 (or `host`, IPv4 or IPv6 literal) at `port`.
  explicit RawPeer(std::uint16_t port, const std::string& host = "127.0.0.1") {
    const bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int rc;
    if (v6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      ::inet_pton(AF_INET6, host.c_str(), &address.sin6_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (rc != 0) throw std::runtime_error("connect");
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  RawPeer(RawPeer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawPeer& operator=(RawPeer&&) = delete;
  ~RawPeer() { close(); }

  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // Sends a reset instead of an orderly close.
  void reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
  }

  void send(std::string_view bytes, std::chrono::milliseconds deadline = 60s) {
    while (!bytes.empty()) {
      const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_ready(fd_, POLLOUT, deadline)) throw std::runtime_error("send: time-out");
        continue;
      }
      if (sent <= 0) throw std::runtime_error("send");
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Up to `size` bytes; fewer when the stream ends or the deadline passes.
  std::string read(std::size_t size, std::chrono::milliseconds deadline = 10s) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (out.size() < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !wait_ready(fd_, POLLIN, left)) break;
      char buffer[65536];
      const auto got = ::recv(fd_, buffer, std::min(sizeof buffer, size - out.size()), 0);
      if (got < 0 && errno == EAGAIN) continue;
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }

  // True once the other side has closed (or reset) the connection.
  bool closed_by_peer(std::chrono::milliseconds deadline = 10s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !wait_ready(fd_, POLLIN, left)) return false;
      char buffer[4096];
      const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EAGAIN) continue;
      if (got <= 0) return true;  // data before the end is skipped
    }
  }

  // No byte arrives within `window` (and the connection stays open).
  bool silent_for(std::chrono::milliseconds window) { return !wait_ready(fd_, POLLIN, window); }

  // Ends our side of the stream while still reading: the endpoint sees the
  // stream end wherever our last byte left it, and we can watch its reaction.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // Everything the endpoint sends until it closes the connection; nullopt if
  // it is still open at the deadline.
  std::optional<std::string> read_until_closed(std::chrono::milliseconds deadline = 20s) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !wait_ready(fd_, POLLIN, left)) return std::nullopt;
      char buffer[65536];
      const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EAGAIN) continue;
      if (got <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // Our own port, which is the remote port the endpoint sees.
  std::uint16_t local_port() const {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }

  // A subscription message in the ZMTP 3.0 form, as a subscriber sends it.
  void subscribe(std::string_view topic) { send(frame(std::string(1, '\x01').append(topic))); }
  void cancel(std::string_view topic) { send(frame(std::string(1, '\x00').append(topic))); }

  // ---- ZMTP pieces ----

  static std::string greeting(std::uint8_t major = 3, std::uint8_t minor = 0,
                              std::string_view mechanism = "NULL", std::uint8_t as_server = 0) {
    std::string g(64, '\0');
    g[0] = '\xFF';
    g[9] = '\x7F';
    g[10] = static_cast<char>(major);
    g[11] = static_cast<char>(minor);
    g.replace(12, mechanism.size(), mechanism);
    g[32] = static_cast<char>(as_server);
    return g;
  }

  // One frame: flags, short or long size, body.
  static std::string frame(std::string_view body, std::uint8_t flags = 0, bool force_long = false) {
    std::string out(1, static_cast<char>(flags));
    if (body.size() > 255 || force_long) {
      out[0] = static_cast<char>(flags | 0x02);
      for (int shift = 56; shift >= 0; shift -= 8)
        out += static_cast<char>((static_cast<std::uint64_t>(body.size()) >> shift) & 0xFF);
    } else {
      out += static_cast<char>(body.size());
    }
    out += body;
    return out;
  }

  static std::string property(std::string_view name, std::string_view value) {
    std::string out(1, static_cast<char>(name.size()));
    out += name;
    const auto size = static_cast<std::uint32_t>(value.size());
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
    out += value;
    return out;
  }

  // The body of a READY command holding `properties` (already encoded).
  static std::string ready_body(std::string_view properties) {
    return std::string("\x05READY") + std::string(properties);
  }
  static std::string ready(std::string_view socket_type) {
    return frame(ready_body(property("Socket-Type", socket_type)), 0x04);
  }

  // A message of ordinary frames, MORE on all but the last.
  static std::string message(const std::vector<std::string>& frames) {
    std::string out;
    for (std::size_t i = 0; i < frames.size(); ++i)
      out += frame(frames[i], i + 1 < frames.size() ? 0x01 : 0x00);
    return out;
  }

  // Greets, says READY as `socket_type`, and reads the endpoint's greeting
  // and READY (64 + 76 bytes). Returns those 140 bytes.
  std::string handshake_as(std::string_view socket_type) {
    send(greeting());
    send(ready(socket_type));
    return read(64 + 76);
  }

  // Reads one whole message of ordinary frames; nullopt on EOF or deadline.
  std::optional<std::vector<std::string>> read_message(std::chrono::milliseconds deadline = 10s) {
    std::vector<std::string> frames;
    for (;;) {
      const std::string header = read(2, deadline);
      if (header.size() < 2) return std::nullopt;
      const auto flags = static_cast<std::uint8_t>(header[0]);
      std::uint64_t size = static_cast<std::uint8_t>(header[1]);
      if (flags & 0x02) {
        const std::string rest = read(7, deadline);
        if (rest.size() < 7) return std::nullopt;
        for (char c : rest) size = (size << 8) | static_cast<std::uint8_t>(c);
      }
      std::string body = read(size, deadline);
      if (body.size() < size) return std::nullopt;
      frames.push_back(std::move(body));
      if (!(flags & 0x01)) return frames;
    }
  }

 private:
  int fd_ = -1;
};

// Captures what this process writes to standard error (the layer's
// diagnostic lines) while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    ::fflush(stderr);
    if (::pipe(pipe_) != 0) throw std::runtime_error("pipe");
    ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(pipe_[1], STDERR_FILENO);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  // Everything written so far.
  const std::string& text() {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipe_[0], buffer, sizeof buffer)) > 0) text_.append(buffer, got);
    return text_;
  }
  // Waits until the captured text holds `count` lines.
  bool wait_for_lines(std::size_t count, std::chrono::milliseconds deadline = 20s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      std::size_t lines = 0;
      for (char c : text())
        if (c == '\n') ++lines;
      if (lines >= count) return true;
      wait_ready(pipe_[0], POLLIN, 50ms);
    }
    return false;
  }

 private:
  int pipe_[2];
  int saved_;
  std::string text_;
};

}  // namespace test
