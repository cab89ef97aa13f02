// The topic holder (see topic_holder.hpp): the raw peer's ZMTP 3.0 handshake,
// the subscriptions in one stream of frames, then frames read until it is
// told to stop.
#include "topic_holder.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

namespace bench {

namespace {

using namespace std::chrono_literals;

// Handshake, sending and acknowledgement waits; a bridge that takes longer is
// broken.
constexpr auto kLimit = 30s;
// After the marker the holder reads until it is stopped, which ends its
// socket: this only bounds a holder nobody stops.
constexpr auto kReadOn = 24h;

std::string subscription(const std::string& topic) {
  return test::RawPeer::frame("\x01" + topic);
}

}  // namespace

TopicHolder::TopicHolder(std::uint16_t port, std::vector<std::string> topics, std::string marker) {
  try {
    peer_.emplace(port);
  } catch (const std::exception& e) {
    fail(e.what());
    return;
  }
  thread_ = std::thread(
      [this, topics = std::move(topics), marker = std::move(marker)] { run(topics, marker); });
}

TopicHolder::~TopicHolder() {
  stop_ = true;
  // Ends a read or a write still in progress, then lets the thread go.
  if (peer_) ::shutdown(peer_->fd(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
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

void TopicHolder::run(std::vector<std::string> topics, std::string marker) {
  test::RawPeer& peer = *peer_;
  try {
    peer.join_as("SUB", kLimit);
    std::string stream;
    for (const auto& topic : topics) stream += subscription(topic);
    stream += subscription(marker);
    topics.clear();
    peer.send(stream, kLimit);
    stream.clear();

    // Written is not yet received: wait until the bridge's side has
    // acknowledged every byte, so that the wait for the marker has only the
    // bridge's own work left to cover.
    const auto acked_by = std::chrono::steady_clock::now() + kLimit;
    for (int unacked = 1; unacked > 0;) {
      if (stop_) return;
      if (::ioctl(peer.fd(), SIOCOUTQ, &unacked) != 0)
        return fail(std::string("SIOCOUTQ: ") + std::strerror(errno));
      if (std::chrono::steady_clock::now() > acked_by)
        return fail("subscriptions not acknowledged");
      if (unacked > 0) std::this_thread::sleep_for(5ms);
    }
    sent_ = true;

    // Messages, and heartbeats between them: the first whole message is for
    // the marker.
    bool cancelled = false;
    for (;;) {
      const auto frame = peer.read_frame(cancelled ? kReadOn : kLimit);
      if (stop_) return;
      if (!frame)
        return fail((cancelled ? "after the marker: " : "waiting for the marker: ") +
                    peer.short_read());
      if (frame->command() || frame->more()) continue;  // a message counts at its last frame
      if (!cancelled) {
        peer.cancel(marker);
        cancelled = true;
        in_place_ = true;
      } else {
        ++after_cancel_;
      }
    }
  } catch (const std::exception& e) {
    if (!stop_) fail(e.what());
  }
}

}  // namespace bench
