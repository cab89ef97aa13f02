#include "zmtp/transport/serve.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "zmtp/transport/handshake.hpp"

namespace zmtp {
namespace {

// Whichever of the reader and the writer ends first stops the connection,
// so that the other returns with the same reason.
asio::awaitable<Error> reader(std::shared_ptr<Role> role, std::shared_ptr<Connection> connection) {
  Error reason = co_await role->read(connection);
  connection->stop(reason);
  co_return reason;
}

asio::awaitable<Error> writer(std::shared_ptr<Connection> connection) {
  Error reason = co_await connection->writer();
  connection->stop(reason);
  co_return reason;
}

// A joined connection, from its first read to its end: the reason.
asio::awaitable<Error> joined(std::shared_ptr<Connection> connection, std::shared_ptr<Role> role) {
  // The writer runs beside the reader; whichever ends first stops the
  // connection, which ends the other. The connection leaves as soon as its
  // reader has returned, not when its writer has: a write the peer never
  // takes may stay pending after the socket is closed (Wine keeps it), and
  // the writer's task then finishes alone, whenever it does, holding only
  // what that write points into.
  asio::co_spawn(connection->loop().context(), writer(connection), asio::detached);
  co_return co_await reader(std::move(role), std::move(connection));
}

}  // namespace

asio::awaitable<Ending> serve(std::shared_ptr<Connection> connection, std::shared_ptr<Role> role,
                              std::function<void()> on_joined) {
  connection->limit_message_size(kMaxHandshakeCommand);
  connection->arm_deadline(kHandshakeTimeLimit);
  auto shook = co_await handshake(*connection, role->socket_type(), role->ready());
  connection->disarm_deadline();
  Ending ending{errors::closed_connection(), false};
  if (!shook) {
    ending.reason = std::move(shook).error();
  } else if (role->join(connection)) {
    ending.joined = true;
    if (on_joined) on_joined();
    ending.reason = co_await joined(connection, role);
  }
  // The one place a connection is over: it stops (if nothing stopped it
  // before), lets go of its socket and queue, and leaves with its line.
  connection->stop(ending.reason);
  connection->close();
  role->leave(connection, ending.reason, ending.joined);
  co_return ending;
}

}  // namespace zmtp
