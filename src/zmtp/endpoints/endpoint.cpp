#include "zmtp/endpoints/endpoint.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "zmtp/codec/command.hpp"
#include "zmtp/log/console.hpp"
#include "zmtp/platform/error_text.hpp"
#include "zmtp/transport/address.hpp"
#include "zmtp/transport/dialer.hpp"
#include "zmtp/transport/listener.hpp"
#include "zmtp/transport/memory.hpp"

namespace zmtp {
namespace {

// How long to wait before accepting again when the process is out of
// descriptors or memory: long enough not to spin, short enough that a freed
// descriptor is used promptly.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};
// While accepting stays paused, its line comes again this often at most.
constexpr std::chrono::seconds kAcceptLinePause{10};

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
    auto [ec, socket] =
        co_await acceptor_->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (closed_) break;
    if (ec) {
      if (is_resource_exhaustion(ec)) {
        accept_paused(ec);
        pause.expires_after(kAcceptRetryPause);
        co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    apply_connection_options(socket);
    auto connection = std::make_shared<Connection>(std::move(socket), loop_, kHandshakeReadBuffer);
    start_handshake(connection);
    // Each connection runs on its own, so a slow peer holds up nobody else.
    auto self = std::static_pointer_cast<Role>(shared_from_this());
    asio::co_spawn(loop_.context(), serve(std::move(connection), std::move(self)), asio::detached);
  }
}

void Endpoint::accept_paused(const std::error_code& ec) {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_accept_line_ < kAcceptLinePause) return;
  last_accept_line_ = now;
  diagnostic_line("could not accept a connection on " + quote(address_) + ": " +
                  platform::system_error_text(ec) + "; accepting again once one closes");
}

void Endpoint::start_handshake(const std::shared_ptr<Connection>& connection) {
  if (handshaking_.size() >= kMaxHandshakes) {
    // The oldest handshake's time runs out now; it leaves at once.
    if (auto oldest = handshaking_.front().lock()) {
      oldest->arm_deadline(std::chrono::seconds(0));
      handshake_places_.erase(oldest.get());
    }
    handshaking_.pop_front();
  }
  handshaking_.push_back(connection);
  handshake_places_[connection.get()] = std::prev(handshaking_.end());
}

void Endpoint::end_handshake(const Connection& connection) {
  auto place = handshake_places_.find(&connection);
  if (place == handshake_places_.end()) return;
  handshaking_.erase(place->second);
  handshake_places_.erase(place);
}

bool Endpoint::join(const std::shared_ptr<Connection>& connection) {
  end_handshake(*connection);
  if (closed_) return false;
  admit(connection);
  return true;
}

void Endpoint::leave(const std::shared_ptr<Connection>& connection, const Error& reason,
                     bool joined) {
  if (joined)
    remove(connection, reason);
  else
    end_handshake(*connection);
  if (closed_) return;
  const bool dialled = !connection->dialled().empty();
  if (!joined) {
    // A dialled connection's failure is its dialler's to tell.
    if (dialled) return;
    const std::string peer = connection->peer();
    const auto& failure = reason.text();
    log_->line(PeerLine::failed_handshake, address_, peer,
               "could not open a ZMTP connection with " + quote(address_) + ": " + failure,
               failure);
    // Thousands of peers that never finish a handshake leave their buffers
    // to the allocator together.
    release_free_memory_soon(loop_.context().get_executor());
    return;
  }
  if (reason.kind() == Error::Kind::limit) {
    const std::string peer = connection->peer();
    log_->line(PeerLine::dropped_peer, address_, peer,
               "dropped peer " + peer + " on " + quote(address_) + ": " + reason.text(),
               reason.text());
  }
  // Told at once, so that a program that cannot carry on without its peer
  // learns it before anything else runs; the dialler tells the outage.
  if (dialled) lost_connection_ = reason.text();
}

void Endpoint::answer_ping(Connection& connection, std::string_view context) {
  if (!connection.reply(make_pong(context), kMaxUnreadReplies))
    connection.stop(errors::unread_replies(kMaxUnreadReplies));
}

void Endpoint::connection_count_changed(std::size_t count) {
  // A set that has shrunk to under half of a large peak: its connections'
  // buffers have gone back to the allocator.
  // So has the last connection of a set: nothing streams through the
  // endpoint any more, so nothing needs spare memory in reserve.
  constexpr std::size_t kLargeSet = 256;
  if ((peak_connections_ >= kLargeSet && 2 * count < peak_connections_) ||
      (count == 0 && peak_connections_ > 0)) {
    peak_connections_ = count;
    release_free_memory_soon(loop_.context().get_executor());
  }
  peak_connections_ = std::max(peak_connections_, count);
}

Status Endpoint::connect(std::string_view address) {
  auto target = parse_address(address);
  if (!target) return std::move(target).error();
  if (target->every_interface || target->port == 0) return errors::invalid_address();
  auto role = std::static_pointer_cast<Role>(shared_from_this());
  // A dialling endpoint names its peer's address in its lines, as a
  // listening one names its own, unless its first attempt fails.
  const std::string listening_address = address_;
  if (!acceptor_) address_ = address;
  auto told = [weak = weak_from_this(), address = std::string(address), listening_address](
                  const Dialer& dialer, Status outcome) {
    auto self = weak.lock();
    if (!self) return;
    const bool latest = &dialer == self->latest_dialer_;
    if (!outcome) {
      // A dialler whose first attempt failed dials no more.
      std::erase_if(self->dialers_, [&](const auto& kept) { return kept.get() == &dialer; });
      if (latest) self->address_ = listening_address;
      outcome = std::move(outcome).error().wrap("could not dial " + quote(address));
    }
    if (latest) self->first_attempt_ = std::move(outcome);
  };
  auto dialer = std::make_shared<Dialer>(loop_, role, std::string(address), target->host,
                                         target->port, kHandshakeReadBuffer, std::move(told));
  latest_dialer_ = dialer.get();
  first_attempt_.reset();
  dialers_.push_back(dialer);
  dialer->start();
  return {};
}

Status Endpoint::close() {
  if (closed_) return {};
  closed_ = true;
  for (auto& dialer : std::exchange(dialers_, {})) dialer->stop();
  for (auto& handshake : std::exchange(handshaking_, {}))
    if (auto connection = handshake.lock()) connection->stop(errors::closed_connection());
  handshake_places_.clear();
  close_connections();
  if (acceptor_) {
    std::error_code ignored;
    acceptor_->close(ignored);
  }
  return {};
}

}  // namespace zmtp
