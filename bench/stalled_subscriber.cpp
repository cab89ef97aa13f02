// The stalled subscriber (see stalled_subscriber.hpp): the raw peer's ZMTP 3.0
// handshake, then frames read only until the first warm-up message, then
// silence.
#include "stalled_subscriber.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "message.hpp"

namespace bench {

namespace {

// The kernel doubles this; a few KiB is the smallest buffer it keeps, so the
// stall shows within a few dozen messages.
constexpr int kReceiveBuffer = 4096;
constexpr auto kHandshakeLimit = std::chrono::seconds(30);

}  // namespace

StalledSubscriber::StalledSubscriber(std::uint16_t port) {
  try {
    peer_.emplace(port, "127.0.0.1", kReceiveBuffer);
  } catch (const std::exception& e) {
    error_ = e.what();
    failed_ = true;
    return;
  }
  thread_ = std::thread([this] { run(); });
}

StalledSubscriber::~StalledSubscriber() {
  // Ends a read still in progress, then lets the thread go.
  if (peer_) ::shutdown(peer_->fd(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

std::string StalledSubscriber::error() const {
  return failed_ ? error_ : std::string();
}

void StalledSubscriber::run() {
  auto fail = [this](std::string why) {
    error_ = std::move(why);
    failed_ = true;
  };
  test::RawPeer& peer = *peer_;
  try {
    peer.join_as("SUB", kHandshakeLimit);
    peer.subscribe("");

    // Wait for a whole warm-up message: topic frame (MORE) then the body.
    StreamCheck check;
    while (!check.warmed) {
      const auto frame = peer.read_frame(kHandshakeLimit);
      if (!frame) return fail("waiting for warm-up: " + peer.short_read());
      check.on_frame(frame->body.data(), frame->body.size(), frame->more());
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  ready_ = true;  // and never read again
}

std::string StalledSubscriber::drain_and_check(std::uint64_t expected, std::chrono::seconds quiet,
                                               std::string& fault) {
  if (!ready_ || thread_.joinable() == false) return "never got in";
  thread_.join();  // it has finished its handshake and stopped reading
  StreamCheck check;
  check.expected = expected;
  std::string ending = "stopped sending";
  while (!check.done) {
    const auto frame = peer_->read_frame(quiet);
    if (!frame) {
      if (peer_->ending() == "closed")
        ending = "closed the connection";
      else if (!peer_->ending().empty())
        ending = "reset the connection (" + peer_->ending() + ")";
      break;
    }
    check.on_frame(frame->body.data(), frame->body.size(), frame->more());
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
  if (!peer_) return "no socket";
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(peer_->fd(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
    return std::string("TCP_INFO: ") + std::strerror(errno);
  int queued = 0;
  ioctl(peer_->fd(), FIONREAD, &queued);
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
