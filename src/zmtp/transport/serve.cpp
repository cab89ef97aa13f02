#include "zmtp/transport/serve.hpp"

#include "zmtp/transport/handshake.hpp"

namespace zmtp {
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
    ending.reason = co_await role->read(connection);
  }
  // The one place a connection is over: it stops (if nothing stopped it
  // before), lets go of its socket and queue, and leaves with its line.
  connection->stop(ending.reason);
  connection->close();
  role->leave(connection, ending.reason, ending.joined);
  co_return ending;
}

}  // namespace zmtp
