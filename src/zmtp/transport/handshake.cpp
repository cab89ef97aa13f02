#include "zmtp/transport/handshake.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace zmtp {
namespace {

// Each wrap puts its text in front of what is there, so the innermost context is added first and
// this one last, giving "could not initialize ZMTP connection: could not exchange greetings: could
// not send greeting: ...".
Error initialize_failure(Error inner) {
  return std::move(inner).wrap("could not initialize ZMTP connection");
}
Error greeting_failure(Error inner) {
  return initialize_failure(std::move(inner).wrap("could not exchange greetings"));
}
Error security_failure(Error inner) {
  return initialize_failure(std::move(inner).wrap("could not perform security handshake"));
}

}  // namespace

asio::awaitable<Status> handshake(Connection& connection, std::string_view own_type,
                                  WireRef own_ready) {
  // Our whole greeting goes out before we read anything.
  if (auto sent = co_await connection.write_now(own_greeting()); !sent) {
    co_return greeting_failure(std::move(sent).error().wrap("could not send greeting"));
  }
  const auto short_greeting = [](Error inner) {
    return greeting_failure(std::move(inner)
                                .wrap_plain("could not read ZMTP greeting")
                                .wrap("could not recv greeting"));
  };
  // Read in two steps, checked only once all 64 bytes are there, so that a
  // greeting that ends after the first 11 can still be told to be an older
  // protocol's.
  auto start = co_await connection.read_exact(kGreetingRevisionEnd);
  if (!start) co_return short_greeting(std::move(start).error());
  std::array<std::uint8_t, kGreetingSize> bytes{};
  std::copy(start->begin(), start->end(), bytes.begin());
  auto rest = co_await connection.read_exact(kGreetingSize - kGreetingRevisionEnd);
  if (!rest) {
    if (auto older = older_peer(std::span(bytes).first<kGreetingRevisionEnd>()))
      co_return greeting_failure(std::move(*older));
    // Bytes had come before the stream ended: cut short, as one read of 64.
    Error inner = std::move(rest).error();
    if (inner.text() == errors::eof().text()) inner = errors::unexpected_eof();
    co_return short_greeting(std::move(inner));
  }
  std::copy(rest->begin(), rest->end(), bytes.begin() + kGreetingRevisionEnd);
  auto parsed = parse_greeting(bytes);
  if (!parsed) co_return greeting_failure(std::move(parsed).error());

  // NULL mechanism: READY both ways, ours first.
  if (auto sent = co_await connection.write_now(own_ready->bytes()); !sent) {
    co_return security_failure(std::move(sent).error().wrap("could not send metadata to peer"));
  }
  auto command = co_await connection.read_message();
  if (!command) {
    co_return security_failure(std::move(command)
                                   .error()
                                   .wrap("could not read recv cmd")
                                   .wrap("could not recv metadata from peer"));
  }
  auto metadata = parse_ready(*command);
  if (!metadata) co_return security_failure(std::move(metadata).error());

  if (auto compatible = check_socket_type(*metadata, own_type); !compatible)
    co_return initialize_failure(std::move(compatible).error());
  co_return Status{};
}

}  // namespace zmtp
