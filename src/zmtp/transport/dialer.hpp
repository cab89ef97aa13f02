// Dialling out to a peer, for programs that connect (the bridge itself only
// listens). The first attempt is made inline and its failure returned to the
// caller: a refused port, an unknown host, a peer of the wrong socket type.
// Once connected, a lost connection is dialled again in the background after
// each pause of redial_pause() (redial.hpp). A dialled connection is served exactly like an
// accepted one (serve.hpp): the same handshake, joining and one way to leave.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "zmtp/codec/error.hpp"
#include "zmtp/transport/connection.hpp"
#include "zmtp/transport/event_loop.hpp"
#include "zmtp/transport/redial.hpp"
#include "zmtp/transport/serve.hpp"

namespace zmtp {

class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  // `read_buffer_size` is what a connection reads its handshake through.
  Dialer(EventLoop& loop, std::weak_ptr<Role> role, std::string address, std::string host,
         std::uint16_t port, std::size_t read_buffer_size);

  // The first attempt, run on the event loop until the connection has
  // joined or failed.
  Status start();
  // No more dialling; a connection still in its handshake is stopped (one
  // that has joined is the endpoint's to close).
  void stop();

 private:
  asio::awaitable<void> run(std::shared_ptr<std::optional<Status>> first);
  // Resolve and connect, each failure in its own words.
  asio::awaitable<Result<std::shared_ptr<Connection>>> attempt();
  // Waits `pause`; false once the dialer should stop.
  asio::awaitable<bool> sleep(std::chrono::steady_clock::duration pause);

  EventLoop& loop_;
  std::weak_ptr<Role> role_;
  const std::size_t read_buffer_size_;
  const std::string address_;  // as the caller gave it
  const std::string host_;
  const std::uint16_t port_;
  asio::steady_timer timer_;
  std::weak_ptr<Connection> current_;  // being served
  bool stopped_ = false;
};

}  // namespace zmtp
