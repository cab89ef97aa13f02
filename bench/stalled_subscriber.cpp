// The stalled subscriber (see stalled_subscriber.hpp): a ZMTP 3.0 client
// handshake written out byte by byte, then a frame parser that only runs until
// the first warm-up message, then silence.
#include "stalled_subscriber.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "message.hpp"

namespace bench {

namespace {

// The kernel doubles this; a few KiB is the smallest buffer it keeps, so the
// stall shows within a few dozen messages.
constexpr int kReceiveBuffer = 4096;
constexpr int kHandshakeLimitMs = 30'000;

std::vector<std::uint8_t> greeting() {
  std::vector<std::uint8_t> g(64, 0);
  g[0] = 0xFF;
  g[9] = 0x7F;
  g[10] = 3;  // ZMTP 3.0, the version the bridge speaks
  g[11] = 0;
  std::memcpy(&g[12], "NULL", 4);
  return g;  // as-server 0 at byte 32, filler zero
}

// The NULL mechanism's READY command with the one property a SUB must
// announce: a command frame (flags 0x04), its size, the name, the property.
std::string ready_command() {
  const std::string name = "Socket-Type";
  const std::string value = "SUB";
  std::string body = "\x05READY";
  body += static_cast<char>(name.size());
  body += name;
  body += std::string(3, '\0') + static_cast<char>(value.size());
  body += value;
  return std::string("\x04") + static_cast<char>(body.size()) + body;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

StalledSubscriber::StalledSubscriber(std::uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int buffer = kReceiveBuffer;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer,
             sizeof buffer);  // before connect, so the window stays small
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  thread_ = std::thread([this, port] { run(port); });
}

StalledSubscriber::~StalledSubscriber() {
  // Unblocks a read still in progress, then lets the thread go.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

std::string StalledSubscriber::error() const {
  return failed_ ? error_ : std::string();
}

bool StalledSubscriber::read_exact(void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    pollfd pfd{fd_, POLLIN, 0};
    const int r = poll(&pfd, 1, kHandshakeLimitMs);
    if (r == 0) {
      error_ = "read timed out";
      return false;
    }
    if (r < 0 && errno == EINTR) continue;
    const ssize_t n = recv(fd_, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n == 0 ? "connection closed" : std::string("recv: ") + std::strerror(errno);
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void StalledSubscriber::run(std::uint16_t port) {
  auto fail = [this](std::string why) {
    error_ = std::move(why);
    failed_ = true;
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(std::string("connect: ") + std::strerror(errno));

  const auto hello = greeting();
  if (!write_all(fd_, hello.data(), hello.size())) return fail("cannot send greeting");
  std::uint8_t theirs[64];
  if (!read_exact(theirs, sizeof theirs)) return fail("greeting: " + error_);
  if (theirs[0] != 0xFF || theirs[9] != 0x7F || theirs[10] < 3)
    return fail("peer greeting is not ZMTP 3");

  const auto ready = ready_command();
  if (!write_all(fd_, ready.data(), ready.size())) return fail("cannot send READY");

  // From here on the peer sends frames: its READY command, then messages.
  // Reading frame by frame (exact reads) keeps this simple; it is only done
  // until the first warm-up message.
  auto read_frame = [this](std::uint8_t& flags, std::vector<std::uint8_t>& body) {
    std::uint8_t header[2];
    if (!read_exact(header, 2)) return false;
    flags = header[0];
    std::uint64_t size = header[1];
    if (flags & 0x02) {
      std::uint8_t rest[7];
      if (!read_exact(rest, 7)) return false;
      for (std::uint8_t b : rest) size = (size << 8) | b;
    }
    if (size > (1u << 20)) {
      error_ = "frame too large";
      return false;
    }
    body.resize(size);
    return size == 0 || read_exact(body.data(), size);
  };

  std::uint8_t flags = 0;
  std::vector<std::uint8_t> body;
  if (!read_frame(flags, body)) return fail("READY: " + error_);
  if (!(flags & 0x04) || body.size() < 6 || std::memcmp(body.data(), "\x05READY", 6) != 0)
    return fail("peer did not send READY");

  const std::uint8_t subscribe[] = {0x00, 0x01, 0x01};  // one frame: 0x01 and the empty topic
  if (!write_all(fd_, subscribe, sizeof subscribe)) return fail("cannot subscribe");

  // Wait for a whole warm-up message: topic frame (MORE) then the body.
  StreamCheck check;
  for (;;) {
    if (!read_frame(flags, body)) return fail("waiting for warm-up: " + error_);
    check.on_frame(body.data(), body.size(), (flags & 0x01) != 0);
    if (check.warmed) break;
  }
  ready_ = true;  // and never read again
}

std::string StalledSubscriber::drain_and_check(std::uint64_t expected, std::chrono::seconds quiet,
                                               std::string& fault) {
  if (!ready_ || thread_.joinable() == false) return "never got in";
  thread_.join();  // it has finished its handshake and stopped reading
  StreamCheck check;
  check.expected = expected;
  std::vector<std::uint8_t> buffer;
  std::size_t parsed = 0;
  std::string ending = "stopped sending";
  const int quiet_ms = static_cast<int>(std::chrono::milliseconds(quiet).count());
  while (!check.done) {
    pollfd pfd{fd_, POLLIN, 0};
    const int r = poll(&pfd, 1, quiet_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) break;
    std::uint8_t chunk[1 << 16];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ending = n == 0 ? "closed the connection"
                      : std::string("reset the connection (") + std::strerror(errno) + ")";
      break;
    }
    buffer.insert(buffer.end(), chunk, chunk + n);
    // Feed every whole frame; keep a partial one for the next read.
    for (;;) {
      const std::size_t left = buffer.size() - parsed;
      if (left < 2) break;
      const std::uint8_t flags = buffer[parsed];
      std::uint64_t size = buffer[parsed + 1];
      std::size_t header = 2;
      if (flags & 0x02) {
        if (left < 9) break;
        size = 0;
        for (int i = 1; i <= 8; ++i)
          size = (size << 8) | buffer[parsed + static_cast<std::size_t>(i)];
        header = 9;
      }
      if (left < header + size) break;
      check.on_frame(&buffer[parsed + header], size, (flags & 0x01) != 0);
      parsed += header + size;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(parsed));
    parsed = 0;
  }
  // A tail that never came is the bridge dropping us; a hole before the end
  // is a silent gap.
  std::string summary = "it had " + std::to_string(check.received) + " of " +
                        std::to_string(expected) +
                        " data messages in its stream, in order without a gap";
  if (check.lost > 0 || check.reordered > 0 || check.corrupt > 0) {
    summary = "its stream had " + std::to_string(check.received) + " of " +
              std::to_string(expected) + " data messages, " + std::to_string(check.lost) +
              " skipped, " + std::to_string(check.reordered) + " out of order, " +
              std::to_string(check.corrupt) + " damaged";
    fault = "GAP (the stalled subscriber's stream was not whole: " + summary + ")";
  }
  if (!check.done) summary += "; then the bridge " + ending;
  return summary;
}

std::string StalledSubscriber::connection_state() const {
  if (fd_ < 0) return "no socket";
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
    return std::string("TCP_INFO: ") + std::strerror(errno);
  int queued = 0;
  ioctl(fd_, FIONREAD, &queued);
  std::string state;
  switch (info.tcpi_state) {
    case TCP_ESTABLISHED:
      state = "established";
      break;
    case TCP_CLOSE_WAIT:
      state = "closed by the bridge";
      break;
    case TCP_CLOSE:
      state = "reset";
      break;
    default:
      state = "tcp state " + std::to_string(info.tcpi_state);
      break;
  }
  return state + ", " + std::to_string(queued) + " bytes unread";
}

}  // namespace bench
