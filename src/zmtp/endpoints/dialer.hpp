// The dialling side of an endpoint, for programs that connect out to a peer
// (the bridge itself only listens). The first attempt is made inline and its
// failure returned to the caller: a refused port, an unknown host, a peer of
// the wrong socket type. Once connected, a lost connection is dialled again
// in the background after each pause of redial_pause(), and the outage is told with one
// diagnostic line. A dialled connection then joins its endpoint exactly like
// an accepted one, after the same handshake.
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

namespace zmtp {

class Endpoint;

class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  Dialer(EventLoop& loop, std::shared_ptr<Endpoint> endpoint, std::string address, std::string host,
         std::uint16_t port);

  // The first attempt, run to its end on the event loop.
  Status start();
  // No more dialling; the connection itself is the endpoint's to close.
  void stop();

 private:
  asio::awaitable<void> run(std::optional<Status>& first);
  // Resolve, connect and handshake, each failure in its own words.
  asio::awaitable<Result<std::shared_ptr<Connection>>> attempt();
  // Waits until `connection` ends, or the dialer stops.
  asio::awaitable<void> wait_for_end(const std::shared_ptr<Connection>& connection);
  // Waits `pause`; false once the dialer should stop.
  asio::awaitable<bool> sleep(std::chrono::steady_clock::duration pause);
  bool stopping() const;

  EventLoop& loop_;
  std::weak_ptr<Endpoint> endpoint_;
  const std::string address_;  // as the caller gave it
  const std::string host_;
  const std::uint16_t port_;
  asio::steady_timer timer_;
  bool stopped_ = false;
};

}  // namespace zmtp
