// What the endpoint tests share beyond the kit's raw peer and waits
// (raw_peer.hpp, wait.hpp): endpoints bound to ports the system picks, a
// receiver that never blocks a test for good, the catch-up with a subscriber
// that has just joined, the diagnostic line of a failed handshake, and views
// of this process (its sockets, its memory) for the checks that can only be
// made from inside.
//
// The layer runs on the test's own thread, so every wait of a test must run
// the layer's event loop: a test program that runs the layer in-process calls
// run_layer_while_waiting() once, before its tests (endpoint_main.cpp).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>

#include "raw_peer.hpp"
#include "zmtp/zmtp.hpp"

namespace test {

using namespace std::chrono_literals;

// From now on, while a test of this thread waits, the layer works.
inline void run_layer_while_waiting() {
  set_wait_hook([](std::chrono::milliseconds slice) { zmtp::run_for(slice); });
}

// Every endpoint under test listens here; the quoted address is what its
// diagnostic lines name.
inline constexpr std::string_view kAnyPort = "tcp://127.0.0.1:0";

inline std::string tcp(std::uint16_t port) {
  return "tcp://127.0.0.1:" + std::to_string(port);
}

// A SUB endpoint subscribed to everything, as the bridge has it, or a PUB one.
inline zmtp::Socket listening(bool sub) {
  auto socket = sub ? zmtp::Socket::make_sub() : zmtp::Socket::make_pub();
  if (!socket) throw std::runtime_error(socket.error().text());
  if (auto listened = socket->listen(kAnyPort); !listened)
    throw std::runtime_error(listened.error().text());
  if (sub) {
    if (auto subscribed = socket->set_option("SUBSCRIBE", std::string()); !subscribed)
      throw std::runtime_error(subscribed.error().text());
  }
  return std::move(*socket);
}

// Dials `address` and runs the layer until the first attempt has joined or
// failed (connect() returns at once, the layer dials in its loop); how it
// went.
inline zmtp::Status dialled(zmtp::Socket& socket, std::string_view address) {
  if (auto started = socket.connect(address); !started) return started;
  if (!zmtp::run_until([&] { return socket.first_attempt().has_value(); },
                       std::chrono::steady_clock::now() + 30s))
    return zmtp::Error(zmtp::Error::Kind::failure, "no outcome of the first attempt in 30 s");
  return *socket.first_attempt();
}

// The line a failed handshake writes; `failure` is what follows
// "could not initialize ZMTP connection: ".
inline std::string handshake_line(std::string_view failure) {
  return "zmtp: could not open a ZMTP connection with \"" + std::string(kAnyPort) +
         "\": zmtp: could not initialize ZMTP connection: " + std::string(failure) + "\n";
}

inline std::vector<std::string> frames_of(const zmtp::Message& msg) {
  std::vector<std::string> frames;
  for (auto frame : msg.frames()) frames.emplace_back(frame);
  return frames;
}

inline zmtp::Message message(const std::vector<std::string>& frames) {
  return zmtp::Message::from_frames(frames);
}

// One result of receive(): a message, or the error of a failed publisher.
// The message itself is kept too, so that a test can forward it as the
// bridge does, in the wire form the endpoint built when it read it.
struct Received {
  std::vector<std::string> frames;
  std::string error;
  zmtp::Message message;
  bool operator==(const Received& other) const {
    return frames == other.frames && error == other.error;
  }
};
inline Received ok(std::vector<std::string> frames) {
  return {std::move(frames), {}, {}};
}
inline Received failed(std::string error) {
  return {{}, std::move(error), {}};
}
inline void PrintTo(const Received& r, std::ostream* os) {
  if (!r.error.empty()) {
    *os << "error \"" << r.error << "\"";
    return;
  }
  *os << "message {";
  for (const auto& frame : r.frames) *os << " " << testing::PrintToString(frame);
  *os << " }";
}

// Receives from a SUB endpoint with a deadline, so that a test fails instead
// of blocking in receive().
class Inbox {
 public:
  explicit Inbox(zmtp::Socket& socket) : socket_(socket) {}

  // With a wait hook installed the wait runs it (see wait.hpp); without, it
  // sleeps until the receiving thread has something.
  std::optional<Received> next(std::chrono::milliseconds deadline = 20s) {
    auto result = socket_.receive_for(deadline);
    Received item;
    if (!result) {
      item.error = result.error().text();
      return item;
    }
    if (!*result) return std::nullopt;
    item.frames = frames_of(**result);
    item.message = std::move(**result);
    return item;
  }

 private:
  zmtp::Socket& socket_;
};

// Receives one whole message on a socket of the public ZeroMQ library while
// the layer works; nothing if none came within the deadline.
inline std::optional<std::vector<std::string>> zmq_receive(
    zmq::socket_t& socket, std::chrono::milliseconds deadline = 20s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<std::string> frames;
  for (;;) {
    zmq::message_t part;
    if (socket.recv(part, zmq::recv_flags::dontwait)) {
      frames.push_back(part.to_string());
      if (!part.more()) return frames;
      continue;
    }
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    zmtp::run_for(1ms);
  }
}

// A subscriber joins, and its subscriptions take effect, some time after it
// sent them; nothing on the wire says when. So `pub` sends the one-frame
// message `probe` until every peer (each subscribed to a prefix of it) has
// one, then `probe` + "-sync": once a peer has read that far, the next thing
// it receives is whatever the test sends next.
inline bool catch_up(zmtp::Socket& pub, std::vector<RawPeer*> peers,
                     const std::string& probe = "probe") {
  const bool joined = static_cast<bool>(wait_until_subscribed({
      .receivers = peers.size(),
      .probe = [&](int) { (void)pub.send(message({probe})); },
      .reached = [&](std::size_t i) { return wait_readable(peers[i]->fd(), 0ms); },
      .pace = 20ms,
  }));
  if (!joined) return false;
  const std::string sync = probe + "-sync";
  (void)pub.send(message({sync}));
  for (auto* peer : peers) {
    for (;;) {
      auto frames = peer->read_message(20s);
      if (!frames) return false;
      if (*frames == std::vector<std::string>{sync}) break;
    }
  }
  return true;
}

// A raw subscriber of `pub` that has joined, subscribed to everything and
// caught up: the next thing it reads is what the test sends next. A
// `receive_buffer` other than 0 is set on its socket once connected, so that
// a backlog stays in the endpoint rather than in the kernel. Throws if it
// does not catch up.
inline RawPeer joined_subscriber(zmtp::Socket& pub, int receive_buffer = 0) {
  RawPeer subscriber(pub.port());
  if (receive_buffer > 0)
    ::setsockopt(subscriber.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  subscriber.handshake_as("SUB");
  subscriber.subscribe("");
  if (!catch_up(pub, {&subscriber})) throw std::runtime_error("the subscriber did not catch up");
  return subscriber;
}

// ---- This process seen from inside ----

inline std::uint16_t port_of(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port)
             : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// This process's open descriptors that are sockets.
inline std::vector<int> socket_fds() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  const int own = ::dirfd(dir);
  while (auto* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target).starts_with("socket:"))
      fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

// The endpoint's own descriptor for `peer`'s connection. Both ends live in
// this process: it is the socket whose remote port is the peer's local port.
inline std::optional<int> accepted_fd(const RawPeer& peer, std::uint16_t endpoint_port) {
  for (int fd : socket_fds()) {
    if (fd == peer.fd()) continue;
    sockaddr_storage local{}, remote{};
    socklen_t local_size = sizeof local, remote_size = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0) continue;
    if (port_of(local) == endpoint_port && port_of(remote) == peer.local_port()) return fd;
  }
  return std::nullopt;
}

// Resident memory of this process, in KiB.
inline long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

// The lines captured so far, each with its line feed.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start + 1));
  return lines;
}

}  // namespace test
