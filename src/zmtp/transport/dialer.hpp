// Dialling out to a peer, for programs that connect (the bridge itself only
// listens). Every attempt runs on the event loop. The first one's outcome is
// handed to whoever started the dialler: success once the connection has
// joined, or its failure (a refused port, an unknown host, a peer of the
// wrong socket type), after which the dialler is done. Once connected, a
// lost connection is dialled again in the background after each pause of
// redial_pause() (redial.hpp). A dialled connection is served exactly like
// an accepted one (serve.hpp): the same handshake, joining and one way to
// leave.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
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
  // Told, once, how the first attempt went.
  using FirstAttempt = std::function<void(const Dialer&, Status)>;

  // `read_buffer_size` is what a connection reads its handshake through.
  Dialer(EventLoop& loop, std::weak_ptr<Role> role, std::string address, std::string host,
         std::uint16_t port, std::size_t read_buffer_size, FirstAttempt first_attempt);

  // Starts dialling on the event loop; returns at once.
  void start();
  // No more dialling; a connection still in its handshake is stopped (one
  // that has joined is the endpoint's to close).
  void stop();

 private:
  asio::awaitable<void> run();
  void first_attempt_over(Status outcome);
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
  FirstAttempt first_attempt_;         // until it is told
  std::weak_ptr<Connection> current_;  // being served
  bool stopped_ = false;
};

}  // namespace zmtp
