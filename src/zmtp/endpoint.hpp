// What every endpoint shares: its identity and READY command, listening, the
// acceptance loop with one concurrent handshake per new peer under a time
// limit, the diagnostic line of a failed handshake, and closing. The socket
// patterns (sub_endpoint.cpp, pub_endpoint.cpp) decide what joining,
// reading and removing a connection mean.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zmtp/connection.hpp"
#include "zmtp/codec/error.hpp"
#include "zmtp/io_thread.hpp"
#include "zmtp/codec/message.hpp"
#include "zmtp/zmtp.hpp"

namespace zmtp {

// A peer gets this long to greet and say READY. Real peers on a LAN or WAN
// finish in a few round trips; ten seconds leaves room for a loaded machine
// while a silent or stuck peer is let go long before keep-alive would notice.
inline constexpr std::chrono::seconds kHandshakeTimeLimit{10};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(std::string socket_type, std::string identity);
  virtual ~Endpoint() = default;

  Status listen(std::string_view address);
  Status close();
  virtual Status set_option(std::string_view name, const OptionValue& value) = 0;
  virtual Result<Message> receive() = 0;
  virtual Status send(const Message& msg) = 0;

  std::uint16_t port() const noexcept { return port_; }
  const std::string& identity() const noexcept { return identity_; }

 protected:
  // I/O thread: a connection whose handshake succeeded.
  virtual void join(std::shared_ptr<Connection> connection) = 0;
  // I/O thread, on close: stop reading and close every member of the
  // connection set in order; the first failure, if any.
  virtual Status close_connections() = 0;
  virtual std::size_t read_buffer_size() const = 0;

  // Runs `task` on the I/O thread and waits for its result.
  template <class Task>
  auto run_on_io(Task task) -> decltype(task());

  bool closed_ = false;  // I/O thread

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> start_connection(asio::ip::tcp::socket socket);

  const std::string socket_type_;
  const std::string identity_;
  const std::shared_ptr<const WireMessage> ready_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
};

template <class Task>
auto Endpoint::run_on_io(Task task) -> decltype(task()) {
  std::promise<decltype(task())> result;
  asio::post(io_context(), [&] { result.set_value(task()); });
  return result.get_future().get();
}

}  // namespace zmtp
