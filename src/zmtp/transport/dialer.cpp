#include "zmtp/transport/dialer.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "zmtp/log/console.hpp"
#include "zmtp/platform/error_text.hpp"
#include "zmtp/platform/random.hpp"
#include "zmtp/transport/address.hpp"
#include "zmtp/transport/listener.hpp"

namespace zmtp {
namespace {

// splitmix64: the random part of a pause needs no strength, only a seed that
// differs between processes, so the system's source is asked once.
std::uint64_t next_random() {
  static std::uint64_t state = [] {
    std::array<std::uint8_t, 8> bytes{};
    if (!platform::fill_random(bytes))
      return static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count());
    std::uint64_t seed = 0;
    std::memcpy(&seed, bytes.data(), bytes.size());
    return seed;
  }();
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::chrono::milliseconds redial_pause() {
  const auto spread = static_cast<std::uint64_t>(kRedialPause.count()) + 1;
  return kRedialPause + std::chrono::milliseconds(next_random() % spread);
}

Dialer::Dialer(EventLoop& loop, std::weak_ptr<Role> role, std::string address, std::string host,
               std::uint16_t port, std::size_t read_buffer_size, FirstAttempt first_attempt)
    : loop_(loop),
      role_(std::move(role)),
      read_buffer_size_(read_buffer_size),
      address_(std::move(address)),
      host_(std::move(host)),
      port_(port),
      timer_(loop_.context()),
      first_attempt_(std::move(first_attempt)) {}

void Dialer::start() {
  asio::co_spawn(loop_.context(), run(), asio::detached);
}

void Dialer::first_attempt_over(Status outcome) {
  if (auto told = std::exchange(first_attempt_, nullptr)) told(*this, std::move(outcome));
}

void Dialer::stop() {
  stopped_ = true;
  timer_.cancel();
  if (auto connection = current_.lock()) connection->stop(errors::closed_connection());
}

asio::awaitable<void> Dialer::run() {
  auto self = shared_from_this();
  for (bool first_attempt = true;; first_attempt = false) {
    auto connection = co_await attempt();
    if (connection) {
      auto role = role_.lock();
      if (!role || stopped_) {
        (*connection)->stop(errors::closed_connection());
        first_attempt_over(errors::closed_connection());
        co_return;
      }
      current_ = *connection;
      Served ending;
      ending.on_joined = [this] { first_attempt_over(Status{}); };
      co_await serve(*connection, std::move(role), &ending);
      if (first_attempt && !ending.joined) {
        first_attempt_over(std::move(*ending.reason));
        co_return;
      }
      if (ending.joined) {
        // One line per outage, told from the next turn of the loop: a
        // program that cannot carry on without its peer learns of the loss
        // (Socket::lost_connection) and may end before.
        co_await asio::post(loop_.context(), asio::use_awaitable);
        if (stopped_ || role_.expired()) co_return;
        diagnostic_line("lost the connection to " + quote(address_) + ": " + ending.reason->text() +
                        "; dialling again");
      }
    } else if (first_attempt) {
      first_attempt_over(std::move(connection).error());
      co_return;
    }
    if (!co_await sleep(redial_pause())) co_return;
  }
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Dialer::attempt() {
  if (stopped_ || role_.expired()) co_return errors::closed_connection();
  // A name server that is slow to answer must not hold the loop.
  asio::ip::tcp::resolver resolver(loop_.context());
  auto [ec, found] = co_await resolver.async_resolve(
      host_, std::to_string(port_), asio::experimental::as_tuple(asio::use_awaitable));
  if (stopped_ || role_.expired()) co_return errors::closed_connection();
  if (ec || found.empty())
    co_return Error(Error::Kind::failure,
                    "dial tcp: lookup " + host_ + ": " + platform::system_error_text(ec));
  const asio::ip::tcp::endpoint target = *found.begin();
  ListenAddress named;
  named.host = target.address().to_string();
  named.port = port_;

  // A host that does not answer at all would keep a connect waiting for
  // minutes; the handshake's time limit serves here too. The state is shared
  // with the timer's handler, which may run after this attempt is over.
  struct Connecting {
    explicit Connecting(asio::io_context& io) : socket(io), limit(io) {}
    asio::ip::tcp::socket socket;
    asio::steady_timer limit;
    bool timed_out = false;
  };
  auto connecting = std::make_shared<Connecting>(loop_.context());
  connecting->limit.expires_after(kHandshakeTimeLimit);
  connecting->limit.async_wait([connecting](const std::error_code& waited) {
    if (waited || !connecting->socket.is_open()) return;
    connecting->timed_out = true;
    std::error_code ignored;
    connecting->socket.cancel(ignored);
  });
  auto [connect_error] = co_await connecting->socket.async_connect(
      target, asio::experimental::as_tuple(asio::use_awaitable));
  connecting->limit.cancel();
  if (connect_error) {
    const std::string reason = connecting->timed_out ? std::string("i/o timeout")
                                                     : platform::system_error_text(connect_error);
    co_return Error(Error::Kind::failure, "dial tcp " + named.text() + ": connect: " + reason);
  }
  apply_connection_options(connecting->socket);
  auto connection =
      std::make_shared<Connection>(std::move(connecting->socket), loop_, read_buffer_size_);
  connection->dialled_at(address_);
  co_return connection;
}

asio::awaitable<bool> Dialer::sleep(std::chrono::steady_clock::duration pause) {
  timer_.expires_after(pause);
  co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !stopped_ && !role_.expired();
}

}  // namespace zmtp
