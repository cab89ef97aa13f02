// Peers of the bridge for the process tests. ZeroMQ sockets are made with
// linger 0 so that a test never hangs closing its context on a bridge that
// is already gone; raw sockets use MSG_NOSIGNAL so that a bridge which hangs
// up cannot kill the test with SIGPIPE.
#include "peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <zmq_addon.hpp>

namespace quorvel::test {
namespace {

// First frame of the messages AwaitRelay sends to find out whether a link is up. ReceivesExactly
// skips whatever starts with it, so a message under test must not have "probe" as its first frame.
constexpr std::string_view kProbe = "probe";

// Must run before the socket connects: ZeroMQ applies most options only to later connections, and
// a monitor started afterwards could miss the first CONNECTED event.
void apply(zmq::socket_t& socket, const PeerOptions& options) {
  socket.set(zmq::sockopt::linger, 0);
  if (options.host.starts_with("[")) socket.set(zmq::sockopt::ipv6, 1);
  if (options.heartbeats) {
    socket.set(zmq::sockopt::heartbeat_ivl, 500);
    socket.set(zmq::sockopt::heartbeat_timeout, 1500);
  }
  if (!options.monitor.empty()) {
    zmq_socket_monitor(socket.handle(), options.monitor.c_str(),
                       ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED);
  }
}

std::string address(const PeerOptions& options, std::uint16_t port) {
  return "tcp://" + options.host + ":" + std::to_string(port);
}

// Makes frames readable in failure messages. Quotes and backslashes are escaped like unprintable
// bytes, so a frame's content cannot be mistaken for the quoting around it.
std::string show(const Frames& msg) {
  std::string text = "[";
  for (std::size_t i = 0; i < msg.size(); ++i) {
    if (i) text += ", ";
    text += "\"";
    // Unsigned, because a byte such as 0xFF would be negative as a signed char and %02X would then
    // print it sign-extended instead of as FF.
    for (unsigned char c : msg[i]) {
      if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
        text += static_cast<char>(c);
      } else {
        // Room for a backslash, the x, two hex digits and the terminating null: byte 0x0A becomes
        // the four characters \x0A.
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        text += hex;
      }
    }
    text += "\"";
  }
  return text + "]";
}

bool is_probe(const Frames& msg) {
  return !msg.empty() && msg[0] == kProbe;
}

// True if the port can be both bound and listened on at this moment; the socket is closed again at
// once, so the check itself does not keep the port. A failure to create the socket also counts as
// not bindable.
bool bindable(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connections of an earlier bridge that are still closing must not count.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Binding alone is not enough: with SO_REUSEADDR, Linux lets two sockets bind one port while
  // neither listens, and then listen decides.
  bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The connection is made in the background, so the returned socket may not be linked yet and what
// it sends may be dropped; AwaitRelay bridges that gap.
zmq::socket_t ConnectMaster(zmq::context_t& ctx, const PeerOptions& options) {
  zmq::socket_t socket(ctx, zmq::socket_type::pub);
  apply(socket, options);
  socket.connect(address(options, kMasterPort));
  return socket;
}

zmq::socket_t ConnectSubscriber(zmq::context_t& ctx, std::uint16_t port,
                                const PeerOptions& options) {
  zmq::socket_t socket(ctx, zmq::socket_type::sub);
  apply(socket, options);
  socket.set(zmq::sockopt::subscribe, "");
  socket.connect(address(options, port));
  return socket;
}

void Send(zmq::socket_t& socket, const Frames& msg) {
  for (std::size_t i = 0; i < msg.size(); ++i) {
    // Three frames go out as sndmore, sndmore, none. Comparing i + 1 avoids size() - 1, and an
    // empty message sends nothing at all.
    auto flags = i + 1 < msg.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
    socket.send(zmq::buffer(msg[i]), flags);
  }
}

std::optional<Frames> Receive(zmq::socket_t& socket, std::chrono::milliseconds wait) {
  zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
  if (zmq::poll(&item, 1, wait) == 0) return std::nullopt;
  std::vector<zmq::message_t> parts;
  // ZeroMQ delivers a multipart message whole, so once the poll reports input all of its frames
  // can be read without waiting.
  if (!zmq::recv_multipart(socket, std::back_inserter(parts), zmq::recv_flags::dontwait)) {
    return std::nullopt;
  }
  Frames msg;
  for (auto& part : parts) msg.push_back(part.to_string());
  return msg;
}

::testing::AssertionResult AwaitRelay(BridgeProcess& bridge, zmq::socket_t& master,
                                      const std::vector<zmq::socket_t*>& subscribers,
                                      Clock::duration deadline) {
  // Once served, a subscriber is not read again here. Probes sent while others are still waiting
  // stay in its queue, and ReceivesExactly skips them later.
  std::vector<bool> served(subscribers.size(), false);
  auto end = Clock::now() + deadline;
  // The deadline is checked between rounds only. A round sends one probe and waits up to 50 ms for
  // each unserved subscriber, so with two of them it can end about 100 ms late.
  for (int n = 0; Clock::now() < end; ++n) {
    bridge.pump();
    if (!bridge.running()) {
      return ::testing::AssertionFailure() << "the bridge ended (" << bridge.status_text()
                                           << "); stderr: \"" << bridge.err() << "\"";
    }
    Send(master, {std::string(kProbe), std::to_string(n)});
    bool all = true;
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
      while (!served[i]) {
        auto msg = Receive(*subscribers[i], std::chrono::milliseconds{50});
        if (!msg) break;
        if (!is_probe(*msg)) {
          return ::testing::AssertionFailure()
                 << "subscriber " << i << " received " << show(*msg) << " instead of a probe";
        }
        served[i] = true;
      }
      all = all && served[i];
    }
    if (all) return ::testing::AssertionSuccess();
  }
  auto failure = ::testing::AssertionFailure() << "no probe relayed in time to subscriber(s)";
  for (std::size_t i = 0; i < subscribers.size(); ++i) {
    if (!served[i]) failure << " " << i;
  }
  return failure;
}

::testing::AssertionResult ReceivesExactly(zmq::socket_t& subscriber,
                                           const std::vector<Frames>& expected) {
  // The index advances only on a match, so skipped probes use up no expected message. The deadline
  // applies to each receive, not to the whole list, and reading stops after the last expected
  // message.
  for (std::size_t i = 0; i < expected.size();) {
    auto msg =
        Receive(subscriber, std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline));
    if (!msg) {
      return ::testing::AssertionFailure()
             << "message " << i << " " << show(expected[i]) << " never arrived";
    }
    if (is_probe(*msg)) continue;  // sent before the messages under test
    if (*msg != expected[i]) {
      return ::testing::AssertionFailure()
             << "message " << i << ": expected " << show(expected[i]) << ", got " << show(*msg);
    }
    ++i;
  }
  return ::testing::AssertionSuccess();
}

// A colon in the address selects IPv6, and here it is written without brackets, unlike
// PeerOptions::host. The constructor does not throw when connecting fails; connected() then
// returns false.
RawPeer::RawPeer(std::string_view ip, std::uint16_t port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string host(ip);
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  // ss_family overlays the family field set through either cast above, so one call serves both
  // address types.
  fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawPeer::~RawPeer() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawPeer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // The kernel may accept only part of the data: if 4 of 10 bytes are taken, the loop goes on
    // with the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> RawPeer::read_exact(std::size_t n, Clock::duration deadline) {
  std::string got;
  auto end = Clock::now() + deadline;
  while (got.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll returns to the top, where the remaining time is worked out
    // afresh, so interruptions do not extend the deadline.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    // Never asks for more than is still missing, so later bytes stay in the socket for the next
    // call. For n = 300, a first read of 256 leaves at most 44 for the second.
    ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r < 0 && errno == EINTR) continue;
    // If the peer hangs up early, the bytes collected so far are dropped with the result.
    if (r <= 0) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

// Ends only the sending direction: the bridge sees end of file, while its replies can still be
// read.
void RawPeer::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

void RawPeer::discard_pending() {
  char buf[256];
  // Stops without blocking when nothing is waiting, and also at end of file or on an error.
  while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

PortHolder::PortHolder(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connections of an earlier bridge may still be closing on the port; a
  // listener keeps it taken all the same.
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // On any failure fd_ ends up as -1, so holding() is false and the destructor closes nothing.
  if (fd_ >= 0 && (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                   ::listen(fd_, 16) != 0)) {
    ::close(fd_);
    fd_ = -1;
  }
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

::testing::AssertionResult BridgePortsFree(Clock::duration deadline) {
  auto end = Clock::now() + deadline;
  for (;;) {
    // The ports are tried before the deadline is looked at, so even a zero deadline gets one full
    // attempt.
    bool free = bindable(kMasterPort) && bindable(kSlavesPort) && bindable(kDashPort);
    if (free) return ::testing::AssertionSuccess();
    if (Clock::now() >= end) {
      return ::testing::AssertionFailure() << "another process keeps ports 5567-5569 bound";
    }
    ::poll(nullptr, 0, 200);
  }
}

bool HasIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The port stays zero, so the kernel picks a free one and only a missing ::1 or missing IPv6
  // support should make the bind fail.
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace quorvel::test
