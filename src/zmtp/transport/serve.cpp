#include "zmtp/transport/serve.hpp"

#include <optional>

#include "zmtp/transport/handshake.hpp"

namespace zmtp {
namespace {

// (handshake || deadline) → join: why the connection is over, if it did not
// join.
asio::awaitable<std::optional<Error>> open(const std::shared_ptr<Connection>& connection,
                                           Role& role) {
  connection->limit_message_size(kMaxHandshakeCommand);
  connection->arm_deadline(kHandshakeTimeLimit);
  auto shook = co_await handshake(*connection, role.socket_type(), role.ready());
  connection->disarm_deadline();
  if (!shook) co_return std::move(shook).error();
  if (!role.join(connection)) co_return errors::closed_connection();
  co_return std::nullopt;
}

// The one place a connection is over: it stops (if nothing stopped it
// before), lets go of its socket and queue, and leaves with its line.
void finish(const std::shared_ptr<Connection>& connection, Role& role, const Ending& ending) {
  connection->stop(ending.reason);
  connection->close();
  role.leave(connection, ending.reason, ending.joined);
}

}  // namespace

asio::awaitable<Ending> serve(std::shared_ptr<Connection> connection, std::shared_ptr<Role> role,
                              std::function<void()> on_joined) {
  Ending ending{errors::closed_connection(), false};
  auto failed = co_await open(connection, *role);
  if (failed) {
    ending.reason = std::move(*failed);
  } else {
    ending.joined = true;
    if (on_joined) on_joined();
    ending.reason = co_await role->read(connection);
  }
  finish(connection, *role, ending);
  co_return ending;
}

asio::awaitable<void> serve_accepted(std::shared_ptr<Connection> connection,
                                     std::shared_ptr<Role> role) {
  auto failed = co_await open(connection, *role);
  if (failed) {
    finish(connection, *role, {std::move(*failed), false});
    co_return;
  }
  if (role->reads_in_background()) {
    connection->read_in_background(std::move(role));
    co_return;
  }
  Error reason = co_await role->read(connection);
  finish(connection, *role, {std::move(reason), true});
}

void Role::ended(const std::shared_ptr<Connection>& connection, Error reason) {
  finish(connection, *this, {std::move(reason), true});
}

}  // namespace zmtp
