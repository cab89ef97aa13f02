// The raw peer (see raw_peer.hpp). Its socket is non-blocking from the start:
// connecting, reading and writing all wait through wait_for(), never in the
// kernel, and MSG_NOSIGNAL keeps an endpoint that hangs up from killing the
// test with SIGPIPE.
#include "raw_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace test {
namespace {

// Takes the error number as a value, so a caller can save errno before a close() that may change
// it.
std::runtime_error failure(const std::string& what, int error) {
  return std::runtime_error("RawPeer: " + what + ": " + std::strerror(error));
}

}  // namespace

RawPeer::RawPeer(std::uint16_t port, const std::string& host, int receive_buffer) {
  sockaddr_storage address{};
  socklen_t size = 0;
  // An IPv6 literal always contains a colon and an IPv4 one never does, so this picks the family;
  // socket() below takes it from the address.
  if (host.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1)
      throw std::runtime_error("RawPeer: not an address: " + host);
    size = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1)
      throw std::runtime_error("RawPeer: not an address: " + host);
    size = sizeof *v4;
  }
  fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw failure("socket", errno);
  // With Nagle's algorithm off, a small send goes out at once instead of waiting for an earlier
  // one to be acknowledged.
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (receive_buffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  int error = 0;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      // Timed out is the answer unless the wait succeeds; then SO_ERROR replaces it with the
      // outcome of the connect, 0 if it worked.
      error = ETIMEDOUT;
      if (wait_writable(fd_, 10s)) {
        socklen_t error_size = sizeof error;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &error_size);
      }
    }
  }
  if (error != 0) {
    // The destructor does not run for an object whose constructor throws, so the socket has to be
    // closed here.
    close();
    throw failure("connect to " + host + ":" + std::to_string(port), error);
  }
}

// The source is left with -1, so its destructor closes nothing and the socket keeps a single
// owner.
RawPeer::RawPeer(RawPeer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), ending_(std::move(other.ending_)) {}

// The descriptor must be made non-blocking here: accept() gets it from accept4() without
// SOCK_NONBLOCK, and send() and read() rely on EAGAIN to reach their waits.
RawPeer RawPeer::adopt(int fd) {
  RawPeer peer;
  peer.fd_ = fd;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return peer;
}

int RawPeer::release() {
  return std::exchange(fd_, -1);
}

void RawPeer::close() {
  // The member becomes -1 before the descriptor is closed, so a second close(), or the destructor
  // after reset(), does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void RawPeer::reset() {
  // Lingering switched on with a time of zero makes close() drop unsent data and send a reset.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

// The deadline limits a stall, not the whole call: each send that moves bytes starts it anew, so a
// large buffer to a slow reader may take much longer than `deadline` in total.
void RawPeer::send(std::string_view bytes, std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  while (!bytes.empty()) {
    const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      until = Clock::now() + deadline;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_writable(fd_, until))
        throw std::runtime_error("RawPeer: send: no room for " + std::to_string(bytes.size()) +
                                 " more bytes within " + std::to_string(deadline.count()) + " ms");
    } else if (sent < 0 && errno != EINTR) {
      throw failure("send", errno);
    }
  }
}

// Tries recv() before it waits, so bytes that have already arrived are returned even with a
// deadline of zero. What was read before an end, an error or the deadline is still returned, and
// ending_ tells these cases apart.
std::string RawPeer::read(std::size_t size, std::chrono::milliseconds deadline) {
  std::string out;
  // Cleared for each call, so that after a timeout it does not still name the end of an earlier
  // read.
  ending_.clear();
  const auto until = Clock::now() + deadline;
  while (out.size() < size) {
    char buffer[65536];
    // Never asks for more than is missing, so whatever follows stays in the socket for the next
    // call; read_frame() and join_as() depend on this to stop at a frame's edge.
    const auto got = ::recv(fd_, buffer, std::min(sizeof buffer, size - out.size()), 0);
    if (got > 0) {
      out.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      ending_ = "closed";
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_readable(fd_, until)) break;
    } else if (errno != EINTR) {
      ending_ = std::strerror(errno);
      break;
    }
  }
  return out;
}

// A read() that fills its 65536 bytes or times out leaves ending_ empty, so the loop goes on
// discarding data until an end shows up or the time is over.
bool RawPeer::closed_by_peer(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    (void)read(65536, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (!ending_.empty()) return true;
    if (Clock::now() >= until) return false;
  }
}

bool RawPeer::silent_for(std::chrono::milliseconds window) {
  char byte;
  // Peeking leaves a byte that is already there for a later read(). A result of 0 is the end of
  // the stream, which does not count as silence either.
  const auto got = ::recv(fd_, &byte, 1, MSG_PEEK);
  if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
  return !wait_readable(fd_, window);
}

void RawPeer::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

// A reset ends the stream here just as an orderly close does; ending() tells which it was. At the
// deadline the bytes collected so far are dropped.
std::optional<std::string> RawPeer::read_until_closed(std::chrono::milliseconds deadline) {
  std::string out;
  const auto until = Clock::now() + deadline;
  for (;;) {
    out +=
        read(1 << 20, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (!ending_.empty()) return out;
    if (Clock::now() >= until) return std::nullopt;
  }
}

std::uint16_t RawPeer::local_port() const {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
  return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// The body is a byte 1 and then the topic, in a frame without flags: subscribe("ab") sends 00 03
// 01 61 62. cancel() differs only in its first byte, 0.
void RawPeer::subscribe(std::string_view topic) {
  send(frame(std::string(1, '\x01').append(topic)));
}

void RawPeer::cancel(std::string_view topic) {
  send(frame(std::string(1, '\x00').append(topic)));
}

// Always starts from 64 zero bytes: signature in bytes 0 to 9, version in 10 and 11, mechanism
// from 12, zero-padded up to the as-server byte at 32. A mechanism name may therefore have at most
// 20 bytes.
std::string RawPeer::greeting(std::uint8_t major, std::uint8_t minor, std::string_view mechanism,
                              std::uint8_t as_server) {
  std::string g(64, '\0');
  g[0] = '\xFF';
  g[9] = '\x7F';
  g[10] = static_cast<char>(major);
  g[11] = static_cast<char>(minor);
  g.replace(12, mechanism.size(), mechanism);
  g[32] = static_cast<char>(as_server);
  return g;
}

std::string RawPeer::frame(std::string_view body, std::uint8_t flags, bool force_long) {
  std::string out = frame_head(body.size(), flags, force_long);
  out.append(body.data(), body.size());
  return out;
}

std::string RawPeer::frame_head(std::uint64_t size, std::uint8_t flags, bool force_long) {
  std::string out(1, static_cast<char>(flags));
  // One byte holds sizes up to 255. A size of 256 gives 02 00 00 00 00 00 00 01 00, nine bytes;
  // `force_long` writes a small size in this form too.
  if (size > 255 || force_long) {
    out[0] = static_cast<char>(flags | 0x02);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  } else {
    out += static_cast<char>(size);
  }
  return out;
}

// Reads the short form first, then replaces head and size if the LONG bit is set: 01 05 gives
// flags 1, head 2, size 5. The casts to uint8_t matter where char is signed, since a size byte of
// 200 would otherwise turn negative.
std::optional<RawPeer::FrameAt> RawPeer::frame_at(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  FrameAt at{static_cast<std::uint8_t>(bytes[0]), 2, static_cast<std::uint8_t>(bytes[1])};
  if (at.flags & 0x02) {
    if (bytes.size() < 9) return std::nullopt;
    at.head = 9;
    at.size = 0;
    for (int i = 1; i < 9; ++i) at.size = (at.size << 8) | static_cast<std::uint8_t>(bytes[i]);
  }
  return at;
}

// One byte of name length, the name, four bytes of value length in network order, the value.
// Socket-Type with PUB takes 1 + 11 + 4 + 3 = 19 bytes. The name must not exceed 255 bytes, or its
// length byte wraps.
std::string RawPeer::property(std::string_view name, std::string_view value) {
  std::string out(1, static_cast<char>(name.size()));
  out += name;
  const auto size = static_cast<std::uint32_t>(value.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  out += value;
  return out;
}

std::string RawPeer::ready_body(std::string_view properties) {
  // The leading 5 is the length of the command name, which join_as() checks together with the
  // name.
  return std::string("\x05READY") + std::string(properties);
}

std::string RawPeer::ready(std::string_view socket_type) {
  return frame(ready_body(property("Socket-Type", socket_type)), 0x04);
}

// An empty list gives no bytes at all, not an empty frame.
std::string RawPeer::message(const std::vector<std::string>& frames) {
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i)
    out += frame(frames[i], i + 1 < frames.size() ? 0x01 : 0x00);
  return out;
}

// Sends both parts without looking at the answer and reads a fixed 140 bytes, so it suits only an
// endpoint whose READY frame takes 76 bytes; join_as() handles other lengths. The result is
// shorter if the stream ends or the read times out.
std::string RawPeer::handshake_as(std::string_view socket_type) {
  send(greeting());
  send(ready(socket_type));
  return read(64 + 76);
}

void RawPeer::join_as(std::string_view socket_type, std::chrono::milliseconds deadline) {
  send(greeting(), deadline);
  const std::string theirs = read(64, deadline);
  if (theirs.size() < 64) throw std::runtime_error("RawPeer: greeting: " + short_read());
  // Checks both ends of the signature and the major version; a minor version of any value passes.
  if (theirs[0] != '\xFF' || theirs[9] != '\x7F' || theirs[10] < 3)
    throw std::runtime_error("RawPeer: the peer's greeting is not ZMTP 3");
  send(ready(socket_type), deadline);
  const auto ready = read_frame(deadline);
  if (!ready) throw std::runtime_error("RawPeer: READY: " + short_read());
  if (!ready->command() || !ready->body.starts_with("\x05READY"))
    throw std::runtime_error("RawPeer: the peer did not send READY");
}

std::string RawPeer::short_read() const {
  if (ending_.empty()) return "read timed out";
  if (ending_ == "closed") return "connection closed";
  return "recv: " + ending_;
}

// One deadline covers head and body together. On nullopt the bytes already read are gone, so the
// stream no longer stands at a frame's start; ending_ still holds the reason, which join_as()
// reports through short_read().
std::optional<RawPeer::Frame> RawPeer::read_frame(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  };
  std::string head = read(2, deadline);
  if (head.size() < 2) return std::nullopt;
  if (head[0] & 0x02) {
    // Two of the nine bytes of a long head are here already, so seven are missing.
    head += read(7, left());
    if (head.size() < 9) return std::nullopt;
  }
  const auto at = frame_at(head);
  Frame frame{at->flags, read(at->size, left())};
  // A short body means the stream ended or time ran out; an empty frame passes, as 0 is not less
  // than 0.
  if (frame.body.size() < at->size) return std::nullopt;
  return frame;
}

// The deadline applies to each frame anew, not to the message. Command frames are not told apart,
// so the handshake must have been read before.
std::optional<std::vector<std::string>> RawPeer::read_message(std::chrono::milliseconds deadline) {
  std::vector<std::string> frames;
  for (;;) {
    auto frame = read_frame(deadline);
    if (!frame) return std::nullopt;
    frames.push_back(std::move(frame->body));
    if (!frame->more()) return frames;
  }
}

RawListener::RawListener(std::uint16_t port, int receive_buffer, int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw failure("socket", errno);
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (receive_buffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t size = sizeof address;
  // getsockname() overwrites the address with the bound one, so that port_ is the real port when 0
  // was asked for.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    const int error = errno;
    ::close(std::exchange(fd_, -1));
    throw failure("listen on 127.0.0.1:" + std::to_string(port), error);
  }
  port_ = ntohs(address.sin_port);
}

RawListener::~RawListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<RawPeer> RawListener::accept(Clock::time_point until) {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return RawPeer::adopt(fd);
    // ECONNABORTED means a queued connection went away before it was taken; like an interrupted
    // call, it only leads to another wait.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
      throw failure("accept", errno);
    if (!wait_readable(fd_, until)) return std::nullopt;
  }
}

// The zeroed address asks for port 0, so bind() picks a free port and getsockname() reports it.
// Nothing reserves it after the return.
std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

StderrCapture::StderrCapture() {
  // Text buffered before the capture still goes to the old standard error, not into the pipe.
  std::fflush(stderr);
  if (::pipe2(pipe_, O_CLOEXEC) != 0) throw std::runtime_error("StderrCapture: pipe");
  ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(pipe_[1], STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  // Flushed while descriptor 2 is still the pipe, so captured text does not spill onto the
  // restored standard error.
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

// The read end is non-blocking, so the loop stops when the pipe is empty. Text accumulates over
// calls, and the reference sees later additions.
const std::string& StderrCapture::text() {
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(pipe_[0], buffer, sizeof buffer)) > 0)
    text_.append(buffer, static_cast<std::size_t>(got));
  return text_;
}

// Counts newlines, so an unfinished line does not count yet; after each wake-up the whole text is
// counted again.
bool StderrCapture::wait_for_lines(std::size_t count, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    const std::string& captured = text();
    if (static_cast<std::size_t>(std::count(captured.begin(), captured.end(), '\n')) >= count)
      return true;
    if (!wait_readable(pipe_[0], until)) return false;
  }
}

}  // namespace test
