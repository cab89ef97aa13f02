// The life of one connection, accepted or dialled, in one coroutine:
//
//   (handshake || deadline) → join → read → stop(reason) → close → leave(reason)
//
// Its writes need no task of their own: the turn of the loop writes what is
// queued, and what the socket does not take is drained as it takes it
// (connection_writes.cpp). Nor, once joined, do the reads of an accepted
// connection whose endpoint's peers send little (PUB): the task ends and
// the connection reads on by itself, handing each message to its endpoint
// (serve_accepted), and ends the same way. Anything that ends the
// connection stops it with its reason, which ends the read. Transport runs
// the handshake; the endpoint that owns the connection (its Role) says what
// joining, reading and leaving mean. leave() is told once, with the reason
// and whether the connection had joined, and takes the connection out of
// its endpoint at once and writes its one line, if any.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "zmtp/codec/error.hpp"
#include "zmtp/codec/message.hpp"
#include "zmtp/transport/connection.hpp"

namespace zmtp {

// A peer gets this long to greet and say READY. Real peers on a LAN or WAN
// finish in a few round trips; ten seconds leaves room for a loaded machine
// while a silent or stuck peer is let go long before keep-alive would notice.
inline constexpr std::chrono::seconds kHandshakeTimeLimit{10};
// The handshake's command: a real READY is well under 1 KiB (a socket type,
// an identity of at most 255 bytes, perhaps a few application properties);
// 64 KiB leaves room for any metadata a peer may reasonably announce while a
// peer that never ends its command is refused after that much.
inline constexpr std::size_t kMaxHandshakeCommand = 64 * 1024;

// What an endpoint is to the connections it serves.
class Role : public BackgroundReader {
 public:
  virtual ~Role() = default;
  // Our side of the handshake.
  virtual std::string_view socket_type() const = 0;
  virtual const WireRef& ready() const = 0;
  // The handshake has succeeded: the connection joins, unless the endpoint
  // has closed meanwhile (false: it leaves without having joined).
  virtual bool join(const std::shared_ptr<Connection>& connection) = 0;
  // Reads a joined connection until it fails or is stopped; the reason.
  virtual asio::awaitable<Error> read(std::shared_ptr<Connection> connection) = 0;
  // Whether its accepted connections, once joined, are read without a task
  // of their own: each message goes to received() (BackgroundReader), so
  // that thousands of peers that wait for input hold no coroutine each.
  virtual bool reads_in_background() const { return false; }
  Status received(Connection&, const Message&) override { return {}; }
  // A connection read in the background is over: it leaves as serve's do.
  void ended(const std::shared_ptr<Connection>& connection, Error reason) final;
  // The connection is over, for `reason`: its handshake failed or the
  // endpoint closed first (`joined` false), or it had joined.
  virtual void leave(const std::shared_ptr<Connection>& connection, const Error& reason,
                     bool joined) = 0;
};

struct Ending {
  Error reason;
  bool joined = false;
};

// Serves `connection` for `role` until it is over; `on_joined`, if not
// empty, runs once it has joined.
asio::awaitable<Ending> serve(std::shared_ptr<Connection> connection, std::shared_ptr<Role> role,
                              std::function<void()> on_joined);
// Serves an accepted connection, whose end nobody waits for: the same life,
// but once joined to a role that reads in the background the task is over
// and the connection reads on by itself (Connection::read_in_background).
asio::awaitable<void> serve_accepted(std::shared_ptr<Connection> connection,
                                     std::shared_ptr<Role> role);

}  // namespace zmtp
