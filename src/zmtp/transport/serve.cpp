#include "zmtp/transport/serve.hpp"

#include "zmtp/transport/handshake.hpp"

namespace zmtp {
namespace {

// The one place a connection is over: it stops (if nothing stopped it
// before), lets go of its socket and queue, and leaves with its line.
void finish(const std::shared_ptr<Connection>& connection, Role& role, bool joined,
            const Error& reason, Served* served) {
  connection->stop(reason);
  connection->close();
  role.leave(connection, reason, joined);
  if (served) {
    served->joined = joined;
    served->reason = reason;
  }
}

// (handshake || deadline) → join: whether it joined; if not, it is over.
asio::awaitable<bool> open(const std::shared_ptr<Connection>& connection, Role& role,
                           Served* served) {
  connection->limit_message_size(kMaxHandshakeCommand);
  connection->arm_deadline(kHandshakeTimeLimit);
  auto shook = co_await handshake(*connection, role.socket_type(), role.ready());
  connection->disarm_deadline();
  if (!shook) {
    finish(connection, role, false, shook.error(), served);
    co_return false;
  }
  if (!role.join(connection)) {
    finish(connection, role, false, errors::closed_connection(), served);
    co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<Connection> connection, std::shared_ptr<Role> role,
                            Served* served) {
  const bool joined = co_await open(connection, *role, served);
  if (!joined) co_return;
  if (served && served->on_joined) served->on_joined();
  co_await role->read(connection);
  // A read returns once the connection is stopping; the reason is that.
  if (!connection->stopping()) connection->stop(errors::closed_connection());
  finish(connection, *role, true, connection->stop_reason(), served);
}

}  // namespace zmtp
