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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zmtp/codec/error.hpp"
#include "zmtp/codec/message.hpp"
#include "zmtp/connection.hpp"
#include "zmtp/event_loop.hpp"
#include "zmtp/zmtp.hpp"

namespace zmtp {

// A peer gets this long to greet and say READY. Real peers on a LAN or WAN
// finish in a few round trips; ten seconds leaves room for a loaded machine
// while a silent or stuck peer is let go long before keep-alive would notice.
inline constexpr std::chrono::seconds kHandshakeTimeLimit{10};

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

class Dialer;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(std::string socket_type, std::string identity);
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
  asio::awaitable<Result<std::shared_ptr<Connection>>> open_connection(
      asio::ip::tcp::socket socket);
  // A connection whose handshake succeeded, accepted or dialled, joins.
  void admit(std::shared_ptr<Connection> connection);

  virtual std::size_t connection_count() const = 0;
  virtual std::size_t subscribed_count() const { return 0; }
  std::uint16_t port() const noexcept { return port_; }
  bool closed() const noexcept { return closed_; }
  const std::string& identity() const noexcept { return identity_; }

 protected:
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
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> start_connection(asio::ip::tcp::socket socket);

  const std::string socket_type_;
  const std::string identity_;
  const WireRef ready_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::shared_ptr<Dialer>> dialers_;
  std::size_t peak_connections_ = 0;
};

}  // namespace zmtp
