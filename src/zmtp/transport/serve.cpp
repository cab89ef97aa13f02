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

}  // namespace

asio::awaitable<Ending> serve(std::shared_ptr<Connection> connection, std::shared_ptr<Role> role,
                              std::function<void()> on_joined) {
  connection->limit_message_size(kMaxHandshakeCommand);
  connection->arm_deadline(kHandshakeTimeLimit);
  auto shook = co_await handshake(*connection, role->socket_type(), role->ready());
  connection->disarm_deadline();
  if (!shook || !role->join(connection)) {
    Error reason = shook ? errors::closed_connection() : std::move(shook).error();
    connection->close();
    role->leave(connection, reason, false);
    co_return Ending{std::move(reason), false};
  }
  if (on_joined) on_joined();

  // The writer runs beside the reader; whichever ends first stops the
  // connection, which ends the other. The connection leaves as soon as its
  // reader has returned, not when its writer has: a write the peer never
  // takes may stay pending after the socket is closed (Wine keeps it), and
  // the writer's task then finishes alone, whenever it does.
  asio::co_spawn(connection->loop().context(), writer(connection), asio::detached);
  Error reason = co_await reader(role, connection);
  connection->close();
  role->leave(connection, reason, true);
  co_return Ending{std::move(reason), true};
}

}  // namespace zmtp
