#include "zmtp/transport/handshake.hpp"

namespace zmtp {
namespace {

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
  auto greeting = co_await connection.read_exact(kGreetingSize);
  if (!greeting) {
    co_return greeting_failure(std::move(greeting)
                                   .error()
                                   .wrap_plain("could not read ZMTP greeting")
                                   .wrap("could not recv greeting"));
  }
  auto parsed = parse_greeting(greeting->first<kGreetingSize>());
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
