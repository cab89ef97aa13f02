// The connection's reading, its time limit and its stop. Its write queue is
// in connection_writes.cpp.
#include "zmtp/transport/connection.hpp"

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/bind_allocator.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>
#include <cstring>

#include "zmtp/platform/error_text.hpp"
#include "zmtp/platform/socket.hpp"
#include "zmtp/transport/memory.hpp"

namespace zmtp {
namespace {

std::string describe(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  std::string text;
  if (address.is_v6())
    text.append("[").append(address.to_string()).append("]");
  else
    text.append(address.to_string());
  return text.append(":").append(std::to_string(endpoint.port()));
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, EventLoop& loop, std::size_t read_buffer_size)
    : socket_(std::move(socket)), loop_(loop), read_(read_buffer_size) {
  std::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  const auto remote = socket_.remote_endpoint(ec);
  endpoints_ = describe(local) + "->" + describe(remote);
  rewatch();
}

std::string Connection::peer() const {
  return endpoints_.substr(endpoints_.find("->") + 2);
}

Error Connection::read_failure(const std::error_code& ec, Error end_of_stream) {
  if (ec == asio::error::eof)
    stop(std::move(end_of_stream));
  else
    stop(Error(Error::Kind::failure,
               "read tcp " + endpoints_ + ": " + platform::system_error_text(ec)));
  return *stop_reason_;
}

asio::awaitable<Result<std::span<const std::uint8_t>>> Connection::read_exact(std::size_t size) {
  for (;;) {
    const std::size_t have = read_.buffered().size();
    if (have >= size) co_return read_.take(size);
    const auto room = read_.room_after_buffered();
    auto [ec, n] = co_await socket_.async_read_some(
        asio::buffer(room.data(), room.size()), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return read_failure(ec, have == 0 ? errors::eof() : errors::unexpected_eof());
    read_.filled(n);
  }
}

asio::awaitable<Result<Message>> Connection::read_message() {
  for (;;) {
    if (Message msg; next_buffered_message(msg)) co_return std::move(msg);
    if (read_.failure()) co_return *read_.failure();
    if (auto read = co_await read_more(); !read) co_return std::move(read).error();
  }
}

asio::awaitable<Status> Connection::read_more() {
  if (stop_reason_) co_return *stop_reason_;
  const auto room = read_.room_for_read();
  auto [ec, n] = co_await socket_.async_read_some(
      asio::buffer(room.data(), room.size()),
      asio::bind_allocator(RoomAllocator<void, kRoom>(&read_room_),
                           asio::experimental::as_tuple(asio::use_awaitable)));
  if (ec) co_return read_failure(ec, read_.end_of_stream());
  if (stop_reason_) co_return *stop_reason_;
  read_.filled(n);
  co_return Status{};
}

asio::awaitable<void> Connection::read_each(MessageHandler& handler) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &handler](auto waiting) {
        read_end_.hold(std::move(waiting), read_end_room_);
        // What came with the handshake is decoded first (a connection
        // already stopping ends at once).
        input_read({}, 0, handler);
      },
      asio::use_awaitable);
}

// A wait or read in progress holds the connection; the task in read_each()
// holds the handler (its endpoint).
void Connection::await_input(MessageHandler& handler) {
  if (!platform::reads_without_waiting()) {
    const auto room = read_.room_for_read();
    socket_.async_read_some(asio::buffer(room.data(), room.size()),
                            asio::bind_allocator(RoomAllocator<void, kRoom>(&read_room_),
                                                 [self = shared_from_this(), &handler](
                                                     const std::error_code& ec, std::size_t size) {
                                                   self->input_read(ec, size, handler);
                                                 }));
    return;
  }
  socket_.async_wait(
      asio::socket_base::wait_read,
      asio::bind_allocator(RoomAllocator<void, kRoom>(&read_room_),
                           [self = shared_from_this(), &handler](const std::error_code& ec) {
                             self->input_ready(ec, handler);
                           }));
}

void Connection::input_ready(const std::error_code& ec, MessageHandler& handler) {
  if (ec || stop_reason_) {
    input_read(ec, 0, handler);
    return;
  }
  // The buffer for what came is taken only now, and let go once it is
  // decoded.
  std::error_code read;
  const std::size_t size = *platform::read_without_waiting(socket_, read_.room_for_read(), read);
  if (read == asio::error::would_block || read == asio::error::try_again) {
    read_.let_go_if_decoded();
    await_input(handler);
    return;
  }
  input_read(read, size, handler);
}

void Connection::input_read(const std::error_code& ec, std::size_t size, MessageHandler& handler) {
  if (stop_reason_) return read_ended(*stop_reason_);
  if (ec) return read_ended(read_failure(ec, read_.end_of_stream()));
  read_.filled(size);
  for (Message msg; next_buffered_message(msg);)
    if (auto taken = handler.received(*this, msg); !taken)
      return read_ended(std::move(taken).error());
  if (stop_reason_) return read_ended(*stop_reason_);
  if (read_.failure()) return read_ended(*read_.failure());
  if (platform::reads_without_waiting()) read_.let_go_if_decoded();
  await_input(handler);
}

void Connection::read_ended(Error reason) {
  stop(std::move(reason));
  read_end_.complete(loop_.context());
}

asio::awaitable<void> Connection::until_decoded() {
  if (stop_reason_) co_return;
  // Only a reader whose buffer the turn decodes waits so: the others hold
  // no room for it.
  if (!input_room_) input_room_ = std::make_unique<OperationRoom<kRoom>>();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) { input_wait_.hold(std::move(handler), *input_room_); },
      asio::use_awaitable);
}

void Connection::arm_deadline(std::chrono::steady_clock::duration limit) {
  deadline_armed_ = true;
  deadline_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  deadline_->expires_after(limit);
  deadline_->async_wait([weak = weak_from_this()](const std::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || !self->deadline_armed_) return;  // disarmed, or gone
    self->stop(errors::timed_out());
  });
}

void Connection::disarm_deadline() {
  deadline_armed_ = false;
  // Once the handshake is over the timer goes: a joined connection holds none.
  deadline_.reset();
}

void Connection::stop(Error reason) {
  if (stop_reason_) return;
  // What a peer cut off at a bound held (its queue, its buffers) goes back
  // to the system.
  if (reason.kind() == Error::Kind::limit) release_free_memory_soon(socket_.get_executor());
  stop_reason_ = std::move(reason);
  // Ending, it holds nobody back.
  if (behind_) set_behind(false);
  // Closed at once, so that the peer learns it now: every read and write in
  // progress or to come fails, and the reader and the writer return.
  std::error_code ignored;
  socket_.close(ignored);
  input_wait_.complete(loop_.context());
  read_end_.complete(loop_.context());
  if (stall_timer_) stall_timer_->cancel();
}

void Connection::close() {
  // stop() has closed the socket, cancelled the stall timer and resumed
  // whoever waited; what is left is what the connection still holds.
  assert(stopping());
  deadline_.reset();
  // A write in flight keeps only the runs it points into, until it is over
  // (under Wine that may be never): the rest, which may pin the masters'
  // read buffers, goes now.
  if (write_in_flight_)
    queue_.keep_gathered();
  else
    drop_queue();
}

}  // namespace zmtp
