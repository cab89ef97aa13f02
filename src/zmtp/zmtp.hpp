// The messaging layer's public face: PUB and SUB endpoints that speak ZMTP 3.0
// (NULL mechanism) over TCP, the message type they carry, and failures as
// values. The layer's work (accepting, handshakes, dialling, reading,
// delivery, writing) runs as tasks on one event loop, and only the program's
// own calls run it: receive() until a message is there, run_until() and
// run_for() on their own. Every other call queues its work and returns; what
// it queued is delivered and written before the loop next waits for events.
// All calls must come from that one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zmtp/codec/error.hpp"
#include "zmtp/codec/message.hpp"
#include "zmtp/codec/option.hpp"
#include "zmtp/log/console.hpp"
#include "zmtp/transport/redial.hpp"

namespace asio {
class io_context;
}

namespace zmtp {

class Endpoint;

// Runs the layer's event loop for `limit`: for a program that only sends, or
// waits for something other than a message.
void run_for(std::chrono::milliseconds limit);
// Runs the layer's event loop until `done()` holds (looked at after each
// event) or `deadline` passes; whether it holds. What `done()` itself sends
// goes out before the loop waits again.
bool run_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
// The event loop's Asio context, for a program that waits on more than
// sockets through the same loop (the tap watches its standard input).
asio::io_context& io_context();

// One endpoint of the layer. A SUB socket listens for publishers and hands
// their messages to receive(); a PUB socket listens for subscribers and
// delivers what send() is given. Destroying a socket closes it.
class Socket {
 public:
  // Draws the endpoint's random identity; the only failure is the system's
  // random source, as "cannot generate random data for UUID: ...".
  static Result<Socket> make_sub();
  static Result<Socket> make_pub();

  Socket(Socket&&) noexcept;
  Socket& operator=(Socket&&) noexcept;
  ~Socket();

  // Binds and starts accepting, e.g. "tcp://*:5567"; returns once bound.
  Status listen(std::string_view address);
  // Dials a peer, e.g. "tcp://127.0.0.1:5569", and runs the same handshake
  // as for an accepted peer. Returns at once, failing only for an address
  // that cannot be dialled; the first attempt runs on the loop, and
  // first_attempt() tells how it went. Once connected, a lost connection is
  // dialled again in the background, with one diagnostic line per outage.
  Status connect(std::string_view address);
  // After connect(): nothing while its first attempt is under way; then
  // success once the peer has joined, or why the attempt failed ("zmtp: could
  // not dial ...", and the socket dials that address no more). A program
  // that needs it runs the loop until it is there (run_until()).
  const std::optional<Status>& first_attempt() const;
  // SUB: "SUBSCRIBE" / "UNSUBSCRIBE" with a topic, queued for every
  // publisher (one that joins later hears the whole list), "MAXMSGSIZE" with the
  // most bytes a publisher's message may take on the wire (a larger one ends
  // its connection with "zmtp: message larger than N bytes"; no bound by
  // default). PUB: "HWM" with an integer.
  Status set_option(std::string_view name, const OptionValue& value);
  // SUB: runs the event loop until a whole message, or one failed
  // publisher's error, is there.
  Result<Message> receive();
  // SUB: the same, but gives up (with no message) after `limit`.
  Result<std::optional<Message>> receive_for(std::chrono::milliseconds limit);
  // PUB: queues the message for every matching subscriber and returns at once.
  // SUB: queues it for every publisher (none yet: it reaches no one).
  Status send(const Message& msg);
  Status close();

  // The port listen() bound, so that callers of "tcp://127.0.0.1:0" can find it.
  std::uint16_t port() const;
  // How many peers have joined and not yet left: the connection set.
  std::size_t connections() const;
  // PUB: how many of them hold at least one subscription.
  std::size_t subscribed_peers() const;
  // The identity this endpoint announces to every peer.
  const std::string& identity() const;
  // After connect(): why a dialled connection was last lost, told as soon as
  // it ends (the layer dials again all the same); nothing while none was.
  const std::optional<std::string>& lost_connection() const;
  // PUB: the most bytes sent for one peer and not yet written.
  std::size_t unsent_bytes() const;

 private:
  explicit Socket(std::shared_ptr<Endpoint> endpoint);
  std::shared_ptr<Endpoint> endpoint_;
};

}  // namespace zmtp
