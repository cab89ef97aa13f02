#include "zmtp/endpoints/endpoint.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "zmtp/codec/command.hpp"
#include "zmtp/console.hpp"
#include "zmtp/endpoints/dialer.hpp"
#include "zmtp/transport/address.hpp"
#include "zmtp/transport/handshake.hpp"
#include "zmtp/transport/listener.hpp"
#include "zmtp/transport/memory.hpp"

namespace zmtp {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// How long to wait before accepting again when the process is out of
// descriptors or memory: long enough not to spin, short enough that a freed
// descriptor is used promptly.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

}  // namespace

Endpoint::Endpoint(EventLoop& loop, std::string socket_type, std::string identity)
    : loop_(loop),
      socket_type_(std::move(socket_type)),
      identity_(std::move(identity)),
      ready_(make_ready(socket_type_, identity_)),
      log_(std::make_shared<PacedLog>(loop_.context())) {}

Status Endpoint::listen(std::string_view address) {
  auto resolved = parse_address(address);
  if (!resolved) return std::move(resolved).error();
  if (acceptor_) return errors::bad_property();  // already listening
  auto acceptor = open_listener(loop_.context(), *resolved);
  if (!acceptor) return std::move(acceptor).error().wrap("could not listen to " + quote(address));
  acceptor_.emplace(std::move(*acceptor));
  std::error_code ec;
  port_ = acceptor_->local_endpoint(ec).port();
  address_ = address;
  // Peers that connect before the loop next runs wait in the system's backlog.
  asio::co_spawn(loop_.context(), accept_loop(shared_from_this()), asio::detached);
  return {};
}

asio::awaitable<void> Endpoint::accept_loop(std::shared_ptr<Endpoint> /*keep*/) {
  asio::steady_timer pause(loop_.context());
  while (!closed_) {
    auto [ec, socket] = co_await acceptor_->async_accept(use_tuple);
    if (closed_) break;
    if (ec) {
      if (is_resource_exhaustion(ec)) {
        pause.expires_after(kAcceptRetryPause);
        co_await pause.async_wait(use_tuple);
      }
      continue;
    }
    apply_connection_options(socket);
    // Each handshake runs on its own, so a slow peer holds up nobody else.
    asio::co_spawn(loop_.context(), start_connection(shared_from_this(), std::move(socket)),
                   asio::detached);
  }
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Endpoint::open_connection(
    asio::ip::tcp::socket socket, std::string* peer_address) {
  auto connection =
      std::make_shared<Connection>(std::move(socket), kHandshakeReadBuffer, loop_.batching());
  if (peer_address) *peer_address = connection->peer();
  connection->limit_message_size(kMaxHandshakeCommand);
  connection->arm_deadline(kHandshakeTimeLimit);
  if (handshaking_.size() >= kMaxHandshakes) {
    auto& oldest = handshaking_.front();
    oldest.cut_short = true;
    if (auto cut = oldest.connection.lock()) cut->arm_deadline(std::chrono::seconds(0));
    cut_short_.splice(cut_short_.end(), handshaking_, handshaking_.begin());
  }
  handshaking_.push_back({connection});
  const auto place = std::prev(handshaking_.end());
  auto peer = co_await handshake(*connection, socket_type_, ready_);
  (place->cut_short ? cut_short_ : handshaking_).erase(place);
  connection->disarm_deadline();
  if (!peer) {
    connection->end(peer.error());
    co_return std::move(peer).error();
  }
  co_return connection;
}

asio::awaitable<void> Endpoint::start_connection(std::shared_ptr<Endpoint> /*keep*/,
                                                 asio::ip::tcp::socket socket) {
  std::string peer;
  auto connection = co_await open_connection(std::move(socket), &peer);
  if (closed_) {
    if (connection) (*connection)->end();
    co_return;
  }
  if (!connection) {
    const auto& failure = connection.error().text();
    log_->line(PeerLine::failed_handshake, address_, peer,
               "could not open a ZMTP connection with " + quote(address_) + ": " + failure,
               failure);
    // Thousands of peers that never finish a handshake leave their buffers
    // to the allocator together.
    release_free_memory_soon(loop_.context().get_executor());
    co_return;
  }
  admit(std::move(*connection));
}

void Endpoint::admit(std::shared_ptr<Connection> connection) {
  connection->joined(address_, log_);
  join(std::move(connection));
}

void Endpoint::answer_ping(Connection& connection, std::string_view context) {
  if (!connection.reply(make_pong(context), kMaxUnreadReplies))
    connection.end(errors::unread_replies(kMaxUnreadReplies));
}

void Endpoint::connection_count_changed(std::size_t count) {
  // A set that has shrunk to under half of a large peak: its connections'
  // buffers have gone back to the allocator.
  constexpr std::size_t kLargeSet = 256;
  if (peak_connections_ >= kLargeSet && 2 * count < peak_connections_) {
    peak_connections_ = count;
    release_free_memory_soon(loop_.context().get_executor());
  }
  peak_connections_ = std::max(peak_connections_, count);
}

Status Endpoint::connect(std::string_view address) {
  auto target = parse_address(address);
  if (!target) return std::move(target).error();
  if (target->every_interface || target->port == 0) return errors::invalid_address();
  auto dialer = std::make_shared<Dialer>(loop_, shared_from_this(), std::string(address),
                                         target->host, target->port);
  // A dialling endpoint names its peer's address in its lines, as a
  // listening one names its own.
  const std::string listening_address = address_;
  if (!acceptor_) address_ = address;
  auto started = dialer->start();
  if (!started) {
    address_ = listening_address;
    return std::move(started).error().wrap("could not dial " + quote(address));
  }
  dialers_.push_back(std::move(dialer));
  return {};
}

Status Endpoint::close() {
  if (closed_) return {};
  closed_ = true;
  for (auto& dialer : std::exchange(dialers_, {})) dialer->stop();
  auto result = close_connections();
  if (acceptor_) {
    std::error_code ignored;
    acceptor_->close(ignored);
  }
  return result;
}

}  // namespace zmtp
