/*
 * Dials one peer on the event loop and dials again whenever the connection is lost. start() spawns
 * run() and drives the loop until the first attempt has an outcome; a failure there goes to the
 * caller and ends the coroutine. After a success, run() hands the connection to the endpoint,
 * waits for its end, then alternates pauses and attempts until one succeeds or stopping() holds.
 * One timer_ serves both the wait for the end and the pauses.
 */
#include "zmtp/endpoints/dialer.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "zmtp/console.hpp"
#include "zmtp/endpoints/endpoint.hpp"
#include "zmtp/platform/error_text.hpp"
#include "zmtp/platform/random.hpp"
#include "zmtp/transport/address.hpp"
#include "zmtp/transport/listener.hpp"

namespace zmtp {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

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
  // The remainder runs from 0 to kRedialPause inclusive, so a pause lasts between one and two
  // times that constant: were it 1000 ms, `spread` would be 1001 and the result 1000 to 2000 ms.
  return kRedialPause + std::chrono::milliseconds(next_random() % spread);
}

Dialer::Dialer(EventLoop& loop, std::shared_ptr<Endpoint> endpoint, std::string address,
               std::string host, std::uint16_t port)
    : loop_(loop),
      endpoint_(endpoint),
      address_(std::move(address)),
      host_(std::move(host)),
      port_(port),
      timer_(loop_.context()) {}

Status Dialer::start() {
  std::optional<Status> first;
  asio::co_spawn(loop_.context(), run(first), asio::detached);
  loop_.run_until([&] { return first.has_value(); });
  return std::move(*first);
}

void Dialer::stop() {
  stopped_ = true;
  // Wakes whichever wait run() is in, wait_for_end() or sleep(); the flag must already be set,
  // because run() looks at stopping() on waking.
  timer_.cancel();
}

bool Dialer::stopping() const {
  // The endpoint owns its dialers, so it is held weakly here to avoid a cycle; an endpoint that is
  // gone counts as a stop.
  auto endpoint = endpoint_.lock();
  return stopped_ || !endpoint || endpoint->closed();
}

asio::awaitable<void> Dialer::run(std::optional<Status>& first) {
  // The coroutine is detached, so this reference keeps the dialer alive across its suspensions.
  auto self = shared_from_this();
  auto connection = co_await attempt();
  if (!connection) {
    first = std::move(connection).error();
    co_return;  // `first` lives only until start() returns
  }
  first = Status{};
  for (;;) {
    if (auto endpoint = endpoint_.lock(); endpoint && !stopping()) endpoint->admit(*connection);
    co_await wait_for_end(*connection);
    if (stopping()) co_return;
    const auto& reason = (*connection)->end_reason();
    diagnostic_line("lost the connection to " + quote(address_) + ": " +
                    (reason ? reason->text() : std::string("closed")) + "; dialling again");
    for (;;) {
      if (!co_await sleep(redial_pause())) co_return;
      connection = co_await attempt();
      if (connection) break;
    }
  }
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Dialer::attempt() {
  auto endpoint = endpoint_.lock();
  if (!endpoint || stopping()) co_return errors::closed_connection();
  std::error_code ec;
  asio::ip::tcp::resolver resolver(loop_.context());
  const auto found = resolver.resolve(host_, std::to_string(port_), ec);
  if (ec || found.empty())
    co_return Error(Error::Kind::failure,
                    "dial tcp: lookup " + host_ + ": " + platform::system_error_text(ec));
  // Only the first address found is tried. `named` carries its numeric form for the error text,
  // where the host's name would not tell which address failed.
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
    // A cancelled wait arrives with an error. A handler already queued when the limit was
    // cancelled arrives without one, but after a successful connect the socket has been moved out
    // and is no longer open.
    if (waited || !connecting->socket.is_open()) return;
    connecting->timed_out = true;
    std::error_code ignored;
    connecting->socket.cancel(ignored);
  });
  auto [connect_error] = co_await connecting->socket.async_connect(target, use_tuple);
  connecting->limit.cancel();
  if (connect_error) {
    // The cancel makes the connect fail as aborted; the flag turns that into a timeout in the
    // text.
    const std::string reason = connecting->timed_out ? std::string("i/o timeout")
                                                     : platform::system_error_text(connect_error);
    co_return Error(Error::Kind::failure, "dial tcp " + named.text() + ": connect: " + reason);
  }
  apply_connection_options(connecting->socket);
  co_return co_await endpoint->open_connection(std::move(connecting->socket));
}

asio::awaitable<void> Dialer::wait_for_end(const std::shared_ptr<Connection>& connection) {
  // end() calls its notices once, so one added after the end would never run and the wait below
  // would not finish.
  if (connection->ended()) co_return;
  // The connection stores this notice, so an owning pointer to it would keep it alive through
  // itself.
  connection->on_end([weak = weak_from_this(), ended = std::weak_ptr(connection)] {
    auto self = weak.lock();
    if (!self) return;
    // Told at once, so that a program that cannot carry on without its peer
    // learns it before anything else runs.
    auto endpoint = self->endpoint_.lock();
    auto gone = ended.lock();
    if (endpoint && gone)
      endpoint->connection_lost(gone->end_reason() ? gone->end_reason()->text() : "closed");
    self->timer_.cancel();
  });
  // The timer serves as a signal here: it is set never to expire by itself, and only a cancel,
  // from the notice or from stop(), completes the wait.
  timer_.expires_at(asio::steady_timer::time_point::max());
  co_await timer_.async_wait(use_tuple);
}

asio::awaitable<bool> Dialer::sleep(std::chrono::steady_clock::duration pause) {
  timer_.expires_after(pause);
  co_await timer_.async_wait(use_tuple);
  // The wait's own error is ignored: what counts is whether to dial again, not whether the pause
  // ran its full length.
  co_return !stopping();
}

}  // namespace zmtp
