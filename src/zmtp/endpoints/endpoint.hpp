// What every endpoint shares: its identity and READY command, listening, the
// acceptance loop with one concurrent handshake per new peer under a time
// limit, the diagnostic line of a failed handshake, and closing. The socket
// patterns (sub_endpoint.cpp, pub_endpoint.cpp) decide what joining,
// reading and removing a connection mean.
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
#include <vector>

#include "zmtp/codec/error.hpp"
#include "zmtp/codec/message.hpp"
#include "zmtp/transport/connection.hpp"
#include "zmtp/transport/event_loop.hpp"
#include "zmtp/transport/log_limiter.hpp"
#include "zmtp/zmtp.hpp"

namespace zmtp {

// A peer gets this long to greet and say READY. Real peers on a LAN or WAN
// finish in a few round trips; ten seconds leaves room for a loaded machine
// while a silent or stuck peer is let go long before keep-alive would notice.
inline constexpr std::chrono::seconds kHandshakeTimeLimit{10};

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
// The handshake's command: a real READY is well under 1 KiB (a socket type,
// an identity of at most 255 bytes, perhaps a few application properties);
// 64 KiB leaves room for any metadata a peer may reasonably announce while a
// peer that never ends its command is refused after that much.
inline constexpr std::size_t kMaxHandshakeCommand = 64 * 1024;
// A peer's heartbeat PINGs are answered with PONGs of a few dozen bytes; a
// peer that leaves this many answers unread is not reading at all.
inline constexpr std::size_t kMaxUnreadReplies = 1024;

// A trade-copy burst (a master closing every position at once) is some
// thousands of messages of a few hundred bytes: a few MiB. A peer (a
// subscriber, or a master that is sent subscriptions) that holds ten times such a burst, on top of
// what the kernel's socket buffer holds, and has taken nothing for the write deadline has stopped
// reading and is cut off. All subscribers share the same buffers, so the memory they pin together
// stays near what arrives within the deadline.
inline constexpr std::size_t kMaxPendingBytes = 32 * 1024 * 1024;
// A reader that pauses is no stalled reader: a busy GUI reads in bursts with
// pauses of a few hundred milliseconds, a loaded machine or a garbage
// collector stops a process for a second or two, and a message larger than
// the bound takes a while to go out however fast the peer reads. Five
// seconds without a single byte taken is well past all of these, and still
// short against the minutes a peer that is gone needs to be noticed by TCP.
inline constexpr std::chrono::seconds kWriteDeadline{5};
// A subscriber that still reads may fall further behind in a long burst (on
// a loaded machine, a reader of the same speed as the master's sender lags
// by tens of MiB), but not without end: past this, at any moment, it is cut
// off too. This also bounds what a stalled one holds within its deadline.
inline constexpr std::size_t kMaxPendingBytesWhileReading = 512 * 1024 * 1024;

class Dialer;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(EventLoop& loop, std::string socket_type, std::string identity);
  virtual ~Endpoint() = default;

  Status listen(std::string_view address);
  // Dials a peer and keeps the connection: the first attempt inline, then
  // again whenever it is lost (dialer.hpp).
  Status connect(std::string_view address);
  Status close();
  virtual Status set_option(std::string_view name, const OptionValue& value) = 0;
  virtual Result<Message> receive() = 0;
  virtual Result<std::optional<Message>> receive_until(
      std::chrono::steady_clock::time_point deadline) = 0;
  virtual Status send(const Message& msg) = 0;

  // What accepting and dialling share: the handshake, then joining.
  // Runs the handshake on a new TCP stream under its time limit; the
  // connection, ready to join, or the handshake's failure (it has ended).
  // `peer`, if given, learns the peer's address.
  asio::awaitable<Result<std::shared_ptr<Connection>>> open_connection(asio::ip::tcp::socket socket,
                                                                       std::string* peer = nullptr);
  // A connection whose handshake succeeded, accepted or dialled, joins.
  void admit(std::shared_ptr<Connection> connection);

  virtual std::size_t connection_count() const = 0;
  virtual std::size_t subscribed_count() const { return 0; }
  virtual std::size_t unsent_bytes() const { return 0; }
  // Why the last dialled connection ended (zmtp.hpp); the dialer tells.
  const std::optional<std::string>& lost_connection() const noexcept { return lost_connection_; }
  void connection_lost(std::string reason) { lost_connection_ = std::move(reason); }
  std::uint16_t port() const noexcept { return port_; }
  bool closed() const noexcept { return closed_; }
  const std::string& identity() const noexcept { return identity_; }

 protected:
  // The loop that runs this endpoint's tasks, its connections' and dialers'.
  EventLoop& loop_;

  // A connection whose handshake succeeded.
  virtual void join(std::shared_ptr<Connection> connection) = 0;
  // On close: stop reading and close every member of the connection set in
  // order; the first failure, if any.
  virtual Status close_connections() = 0;

  const std::string& address() const noexcept { return address_; }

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
  asio::awaitable<void> start_connection(std::shared_ptr<Endpoint> keep,
                                         asio::ip::tcp::socket socket);

  const std::string socket_type_;
  const std::string identity_;
  const WireRef ready_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::shared_ptr<Dialer>> dialers_;
  std::size_t peak_connections_ = 0;
  // Handshakes in progress, oldest first; those cut short move aside.
  struct Handshaking {
    std::weak_ptr<Connection> connection;
    bool cut_short = false;
  };
  std::list<Handshaking> handshaking_;
  std::list<Handshaking> cut_short_;
  // Lines about failed handshakes and dropped peers, a few a second.
  const std::shared_ptr<PacedLog> log_;
  std::optional<std::string> lost_connection_;
};

}  // namespace zmtp
