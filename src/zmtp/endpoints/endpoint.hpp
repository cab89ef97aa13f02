// What every endpoint shares: its identity and READY command, listening and
// dialling, the acceptance loop with one concurrent handshake per new peer
// under a time limit, the one place a connection leaves (with its line),
// and closing. The socket patterns (sub_endpoint.cpp, pub_endpoint.cpp)
// decide what joining, reading and being removed mean.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zmtp/codec/error.hpp"
#include "zmtp/codec/message.hpp"
#include "zmtp/codec/option.hpp"
#include "zmtp/log/log_limiter.hpp"
#include "zmtp/transport/connection.hpp"
#include "zmtp/transport/event_loop.hpp"
#include "zmtp/transport/serve.hpp"

namespace zmtp {

// Handshakes in progress on one endpoint at once. Real peers finish theirs
// in a few round trips, so even a thousand slaves reconnecting together after
// a restart stay well under it. Past it, the oldest handshake's time limit
// runs out at once: a flood of peers that connect and say nothing then holds
// this many connections, not one per descriptor the process may open, and
// the memory it held goes back to the system once it stops (the event loop
// keeps a small record per connection it ever held at once, for good, and
// records spread among thousands of handshakes' buffers would pin them all).
inline constexpr std::size_t kMaxHandshakes = 1024;

// Until its handshake ends, a connection reads through a buffer just large
// enough for the greeting and a typical READY, so that peers that connect
// and say nothing, by the thousand, cost little.
inline constexpr std::size_t kHandshakeReadBuffer = 256;
// A peer's heartbeat PINGs are answered with PONGs of a few dozen bytes; a
// peer that leaves this many answers unread is not reading at all.
inline constexpr std::size_t kMaxUnreadReplies = 1024;

// A trade-copy burst (a master closing every position at once) is some
// thousands of messages of a few hundred bytes: a few MiB. A peer (a
// subscriber, or a master that is sent subscriptions) that holds ten times
// such a burst, on top of what the kernel's socket buffer holds, and has
// taken nothing for the write deadline has stopped reading and is cut off.
// All subscribers share the same buffers, so the memory they pin together
// stays near what arrives within the deadline.
inline constexpr std::size_t kMaxPendingBytes = 32 * 1024 * 1024;
// A reader that pauses is no stalled reader: a busy GUI reads in bursts with
// pauses of a few hundred milliseconds, a loaded machine or a garbage
// collector stops a process for a second or two, and a message larger than
// the bound takes a while to go out however fast the peer reads. Five
// seconds without a single byte taken is well past all of these, and still
// short against the minutes a peer that is gone needs to be noticed by TCP.
inline constexpr std::chrono::seconds kWriteDeadline{5};
// Under a fast stream five seconds are a lot of memory: a peer that has
// taken nothing for a second while this much more was queued for it has
// stopped reading too. A reader pausing 300 ms between bursts is not cut
// however fast the stream, and a stalled one at 190 MB/s is cut holding
// about 200 MB instead of the cap.
inline constexpr std::size_t kMaxGrowthUnread = 128 * 1024 * 1024;
inline constexpr std::chrono::seconds kShortWriteDeadline{1};
// A subscriber that still reads may fall further behind in a long burst, but
// not without end: past this, at any moment, it is cut off too.
inline constexpr std::size_t kMaxPendingBytesWhileReading = 512 * 1024 * 1024;

inline const Connection::Bounds kPeerBounds{kMaxPendingBytes, kWriteDeadline, kMaxGrowthUnread,
                                            kShortWriteDeadline, kMaxPendingBytesWhileReading};

class Dialer;

class Endpoint : public Role, public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(EventLoop& loop, std::string socket_type, std::string identity);

  Status listen(std::string_view address);
  // Dials a peer and keeps the connection: the first attempt on the loop,
  // then again whenever it is lost (transport/dialer.hpp). Returns at once;
  // only an address it cannot dial fails here.
  Status connect(std::string_view address);
  // How the first attempt of the latest connect() went; nothing while it is
  // under way (zmtp.hpp).
  const std::optional<Status>& first_attempt() const noexcept { return first_attempt_; }
  Status close();
  virtual Status set_option(std::string_view name, const OptionValue& value) = 0;
  virtual Result<Message> receive() = 0;
  virtual Result<std::optional<Message>> receive_until(
      std::chrono::steady_clock::time_point deadline) = 0;
  virtual Status send(const Message& msg) = 0;

  virtual std::size_t connection_count() const = 0;
  virtual std::size_t subscribed_count() const { return 0; }
  virtual std::size_t unsent_bytes() const { return 0; }
  // Why the last dialled connection ended (zmtp.hpp).
  const std::optional<std::string>& lost_connection() const noexcept { return lost_connection_; }
  std::uint16_t port() const noexcept { return port_; }
  const std::string& identity() const noexcept { return identity_; }

  // ---- Role (serve.hpp) ----
  std::string_view socket_type() const final { return socket_type_; }
  const WireRef& ready() const final { return ready_; }
  bool join(const std::shared_ptr<Connection>& connection) final;
  void leave(const std::shared_ptr<Connection>& connection, const Error& reason, bool joined) final;

 protected:
  // The loop that runs this endpoint's tasks, its connections' and dialers'.
  EventLoop& loop_;

  // A connection whose handshake succeeded becomes a member.
  virtual void admit(const std::shared_ptr<Connection>& connection) = 0;
  // A member leaves for `reason`; out of the connection set at once.
  virtual void remove(const std::shared_ptr<Connection>& connection, const Error& reason) = 0;
  // On close: stop every member of the connection set, in order.
  virtual void close_connections() = 0;

  // Answers a heartbeat; cuts off a peer that does not read the answers.
  void answer_ping(Connection& connection, std::string_view context);
  // Keeps track of the connection set's size, so that memory goes back to
  // the system once a large set has shrunk (memory.hpp).
  void connection_count_changed(std::size_t count);

  bool closed_ = false;

 private:
  // Each task holds the endpoint from the moment it is spawned: its body
  // first runs at a later turn of the loop, perhaps after the endpoint's
  // last owner has let go of it.
  asio::awaitable<void> accept_loop(std::shared_ptr<Endpoint> keep);
  void start_handshake(const std::shared_ptr<Connection>& connection);
  void end_handshake(const Connection& connection);
  // Accepting paused for want of descriptors or memory: one line now and then.
  void accept_paused(const std::error_code& ec);

  const std::string socket_type_;
  const std::string identity_;
  const WireRef ready_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::shared_ptr<Dialer>> dialers_;
  const Dialer* latest_dialer_ = nullptr;
  std::optional<Status> first_attempt_;
  std::size_t peak_connections_ = 0;
  // Handshakes in progress, oldest first.
  std::list<std::weak_ptr<Connection>> handshaking_;
  std::unordered_map<const Connection*, std::list<std::weak_ptr<Connection>>::iterator>
      handshake_places_;
  // Lines about failed handshakes and dropped peers, a few a second.
  const std::shared_ptr<PacedLog> log_;
  std::optional<std::string> lost_connection_;
  std::chrono::steady_clock::time_point last_accept_line_{};
};

}  // namespace zmtp
