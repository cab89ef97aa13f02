// The messaging layer's public face: PUB and SUB endpoints that speak ZMTP 3.0
// (NULL mechanism) over TCP, the message type they carry, and failures as
// values. The layer's work (accepting, handshakes, reading, delivery) runs as
// tasks on one event loop, driven by the thread that calls into it: receive()
// runs the loop until a message is there, and run_for() runs it on its own.
// All calls must come from that one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zmtp/codec/error.hpp"
#include "zmtp/codec/message.hpp"

namespace zmtp {

using OptionValue = std::variant<std::string, std::int64_t>;

class Endpoint;

// A lost peer is dialled again after a tenth of a second plus a random part
// of up to as much again, every time, as ZeroMQ's sockets do by default: a
// restarted peer is found again within its first moments (before the bridge
// starts taking the masters' queued messages), and the peers that lost the
// same server do not all come back in the same instant. The pause does not
// grow, not even while the peer refuses: five to ten attempts a second cost
// next to nothing.
inline constexpr std::chrono::milliseconds kRedialPause{100};

// The next pause before a dial: kRedialPause plus a random part in
// [0, kRedialPause].
std::chrono::milliseconds redial_pause();

// Runs the layer's event loop for `limit`: for a program that only sends, or
// waits for something other than a message.
void run_for(std::chrono::milliseconds limit);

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
  // as for an accepted peer. Returns the first attempt's failure; once
  // connected, a lost connection is dialled again in the background, with
  // one diagnostic line per outage.
  Status connect(std::string_view address);
  // SUB: "SUBSCRIBE" / "UNSUBSCRIBE" with a topic, "MAXMSGSIZE" with the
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
