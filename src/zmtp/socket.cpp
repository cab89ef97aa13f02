// The public Socket: a thin handle on an endpoint. Every socket of the
// process runs on the one event loop made here, which is handed to each
// endpoint as it is made.
#include "zmtp/endpoints/identity.hpp"
#include "zmtp/endpoints/patterns.hpp"
#include "zmtp/transport/event_loop.hpp"
#include "zmtp/zmtp.hpp"

namespace zmtp {

namespace {

// The back-pressure is made after the loop and goes before it: the loop's
// end destroys what still waits on it.
struct ProcessLayer {
  EventLoop loop;
  BackPressure pressure{loop.context().get_executor()};
};

// Built at the first call and kept until the process exits. Every socket gets references to this
// one loop and back-pressure, so sockets share both whichever thread or order they are made in.
ProcessLayer& process_layer() {
  static ProcessLayer layer;
  return layer;
}

EventLoop& process_loop() {
  return process_layer().loop;
}

}  // namespace

bool run_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  return process_loop().run_until(done, deadline);
}

asio::io_context& io_context() {
  return process_loop().context();
}

void run_for(std::chrono::milliseconds limit) {
  // Fixed before the loop starts, so time spent inside handlers counts towards the limit. The
  // condition below is never true, which leaves the deadline to end the run.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  (void)process_loop().run_until([] { return false; }, deadline);
}

Result<Socket> Socket::make_sub() {
  auto identity = make_identity();
  // Without an identity no endpoint is made; the caller gets the error instead of a Socket.
  if (!identity) return std::move(identity).error();
  return Socket(make_sub_endpoint(process_loop(), process_layer().pressure, std::move(*identity)));
}

Result<Socket> Socket::make_pub() {
  auto identity = make_identity();
  if (!identity) return std::move(identity).error();
  return Socket(make_pub_endpoint(process_loop(), process_layer().pressure, std::move(*identity)));
}

Socket::Socket(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
// Moving leaves the source's endpoint_ null. The forwarding methods below dereference it
// unchecked, so a moved-from Socket may only be destroyed or assigned to.
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&&) noexcept = default;
Socket::~Socket() {
  // Closing is explicit because the endpoint is shared: dropping this pointer need not end it. The
  // status is lost here, so a caller who wants it calls close() first.
  if (endpoint_) (void)endpoint_->close();
}

Status Socket::listen(std::string_view address) {
  return endpoint_->listen(address);
}
Status Socket::set_option(std::string_view name, const OptionValue& value) {
  return endpoint_->set_option(name, value);
}
Result<Message> Socket::receive() {
  return endpoint_->receive();
}
Result<std::optional<Message>> Socket::receive_for(std::chrono::milliseconds limit) {
  // The limit becomes a point on the steady clock, which changes to the wall clock don't move.
  return endpoint_->receive_until(std::chrono::steady_clock::now() + limit);
}
Status Socket::send(const Message& msg) {
  return endpoint_->send(msg);
}
Status Socket::close() {
  return endpoint_->close();
}
std::uint16_t Socket::port() const {
  return endpoint_->port();
}
Status Socket::connect(std::string_view address) {
  return endpoint_->connect(address);
}
const std::optional<Status>& Socket::first_attempt() const {
  return endpoint_->first_attempt();
}
std::size_t Socket::subscribed_peers() const {
  return endpoint_->subscribed_count();
}
std::size_t Socket::connections() const {
  return endpoint_->connection_count();
}
const std::string& Socket::identity() const {
  return endpoint_->identity();
}
// The reference is passed on from the endpoint; copy the value if it must outlast this Socket.
const std::optional<std::string>& Socket::lost_connection() const {
  return endpoint_->lost_connection();
}
std::size_t Socket::unsent_bytes() const {
  return endpoint_->unsent_bytes();
}

}  // namespace zmtp
