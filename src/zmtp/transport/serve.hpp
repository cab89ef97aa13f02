// The life of one connection, accepted or dialled, in one coroutine:
//
//   (handshake || deadline) → join → read → stop(reason) → close → leave(reason)
//
// Its writes need no task of their own: the turn of the loop writes what is
// queued, and what the socket does not take is drained as it takes it
// (connection_writes.cpp). The read is the endpoint's: a SUB's reader
// awaits the turn's decoding of each read, a PUB's awaits the end of a chain
// of waits and reads that hands each message on as it comes
// (Connection::read_each), so that an idle subscriber's task holds no
// frame but its own. Anything that ends the connection stops it with its
// reason, which ends the read. Transport runs
// the handshake; the endpoint that owns the connection (its Role) says what
// joining, reading and leaving mean. leave() is told once, with the reason
// and whether the connection had joined, and takes the connection out of
// its endpoint at once and writes its one line, if any.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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
class Role {
 public:
  virtual ~Role() = default;
  // Our side of the handshake.
  virtual std::string_view socket_type() const = 0;
  virtual const WireRef& ready() const = 0;
  // The handshake has succeeded: the connection joins, unless the endpoint
  // has closed meanwhile (false: it leaves without having joined).
  virtual bool join(const std::shared_ptr<Connection>& connection) = 0;
  // Reads a joined connection until it ends: a failure stops it with its
  // reason (Connection::stop_reason()) and the read returns.
  virtual asio::awaitable<void> read(std::shared_ptr<Connection> connection) = 0;
  // The connection is over, for `reason`: its handshake failed or the
  // endpoint closed first (`joined` false), or it had joined.
  virtual void leave(const std::shared_ptr<Connection>& connection, const Error& reason,
                     bool joined) = 0;
};

// What the one who dials a connection learns of its life (an accepted
// connection's end is its endpoint's alone).
struct Served {
  std::function<void()> on_joined;  // if not empty, runs once it has joined
  bool joined = false;
  std::optional<Error> reason;  // why it ended, once it has
};

// Serves `connection` for `role` until it is over, telling `served` if
// given. Its frame is what an idle connection holds of it, so it keeps no
// more than the two pointers across its waits.
asio::awaitable<void> serve(std::shared_ptr<Connection> connection, std::shared_ptr<Role> role,
                            Served* served = nullptr);
}  // namespace zmtp
