// The connection's reading, its time limit and its one way to end. Its
// write queue is in connection_writes.cpp.
#include "zmtp/transport/connection.hpp"

#include <algorithm>
#include <asio/bind_allocator.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "zmtp/console.hpp"
#include "zmtp/platform/error_text.hpp"
#include "zmtp/transport/memory.hpp"

namespace zmtp {
namespace {

// Awaited operations hand back the error code beside the result instead of throwing, so the
// callers can turn it into an Error.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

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

Connection::Connection(asio::ip::tcp::socket socket, std::size_t read_buffer_size,
                       WriteBatching& batching)
    : socket_(std::move(socket)),
      deadline_(socket_.get_executor()),
      batching_(batching),
      read_buffer_(read_buffer_size),
      stall_timer_(socket_.get_executor()) {
  // The text is built once here, because a closed socket can no longer name its endpoints. A
  // failed lookup does not throw; it yields an unspecified address.
  std::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  const auto remote = socket_.remote_endpoint(ec);
  endpoints_ = describe(local) + "->" + describe(remote);
}

std::string Connection::peer() const {
  return endpoints_.substr(endpoints_.find("->") + 2);
}

Error Connection::read_failure(const std::error_code& ec, Error end_of_stream) {
  // The order matters: cancelling or closing the socket makes a pending read fail with a bare
  // abort error, so the time limit and the recorded end reason are preferred to the system's text.
  // End of stream comes before both.
  Error failure = ec == asio::error::eof ? std::move(end_of_stream)
                  : expired_             ? errors::timed_out()
                  : end_reason_          ? *end_reason_
                                : Error(Error::Kind::failure, "read tcp " + endpoints_ + ": " +
                                                                  platform::system_error_text(ec));
  end(failure);
  return failure;
}

Error Connection::write_failure(const std::error_code& ec) {
  Error failure = expired_      ? errors::timed_out()
                  : end_reason_ ? *end_reason_
                                : Error(Error::Kind::failure, "write tcp " + endpoints_ + ": " +
                                                                  platform::system_error_text(ec));
  end(failure);
  return failure;
}

// Moves unread bytes to the front, then reads until `size` of them are there. `size` must fit in
// read_buffer_, since reads only fill the room left. Bytes received beyond it stay between
// read_begin_ and read_end_ for the next read.
asio::awaitable<Result<std::span<const std::uint8_t>>> Connection::read_exact(std::size_t size) {
  if (read_begin_ > 0) {
    std::copy(read_buffer_.begin() + read_begin_, read_buffer_.begin() + read_end_,
              read_buffer_.begin());
    read_end_ -= read_begin_;
    read_begin_ = 0;
  }
  while (read_end_ < size) {
    auto [ec, n] = co_await socket_.async_read_some(
        asio::buffer(read_buffer_.data() + read_end_, read_buffer_.size() - read_end_), use_tuple);
    if (ec) co_return read_failure(ec, read_end_ == 0 ? errors::eof() : errors::unexpected_eof());
    read_end_ += n;
  }
  read_begin_ = size;
  co_return std::span<const std::uint8_t>(read_buffer_.data(), size);
}

asio::awaitable<Result<Message>> Connection::read_message(
    const std::function<void()>& before_waiting) {
  for (;;) {
    // What an ended connection had received and not yet decoded goes nowhere.
    if (ended_) co_return end_reason_ ? *end_reason_ : errors::closed_connection();
    if (auto msg = read_buffered_message()) co_return std::move(*msg);
    // A decoding failure has just ended the connection; the top of the loop returns its reason.
    if (ended_) continue;
    read_begin_ = read_end_ = 0;
    if (before_waiting) before_waiting();
    auto [ec, n] = co_await socket_.async_read_some(
        asio::buffer(read_buffer_),
        asio::bind_allocator(RoomAllocator<void, kReadRoom>(&read_room_), use_tuple));
    if (ec) co_return read_failure(ec, decoder_.end_of_stream());
    read_end_ = n;
  }
}

std::optional<Message> Connection::read_buffered_message() {
  if (ended_ || read_begin_ == read_end_) return std::nullopt;
  // The decoder says how many bytes it took; the rest stay buffered for the next call, so one read
  // can serve several messages.
  read_begin_ +=
      decoder_.feed(std::span(read_buffer_.data() + read_begin_, read_end_ - read_begin_));
  if (decoder_.state() == MessageDecoder::State::complete) return decoder_.take_message();
  if (decoder_.state() == MessageDecoder::State::failed) end(decoder_.error());
  return std::nullopt;
}

void Connection::resize_read_buffer(std::size_t size) {
  std::copy(read_buffer_.begin() + read_begin_, read_buffer_.begin() + read_end_,
            read_buffer_.begin());
  read_end_ -= read_begin_;
  read_begin_ = 0;
  // Unread bytes are never cut off: with 100 of them and a `size` of 64, the buffer becomes 100.
  read_buffer_.resize(std::max(size, read_end_));
  read_buffer_.shrink_to_fit();
}

void Connection::arm_deadline(std::chrono::steady_clock::duration limit) {
  deadline_armed_ = true;
  deadline_.expires_after(limit);
  // The weak pointer lets the connection go while the timer still runs.
  deadline_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || !self->deadline_armed_) return;  // disarmed, or gone
    // Set before the cancel, so that the aborted operation is reported as a timeout.
    self->expired_ = true;
    std::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void Connection::disarm_deadline() {
  // Cancelling cannot recall a handler already queued to run, so the flag makes it do nothing.
  deadline_armed_ = false;
  deadline_.cancel();
}

void Connection::end(std::optional<Error> reason) {
  // Marked ended before anything else, so that a notice or a failing read that calls end() again
  // returns here.
  if (std::exchange(ended_, true)) return;
  end_reason_ = std::move(reason);
  if (end_reason_ && end_reason_->kind() == Error::Kind::limit && member_of_) {
    const std::string from = peer();
    member_of_->log->line(
        PeerLine::dropped_peer, member_of_->address, from,
        "dropped peer " + from + " on " + quote(member_of_->address) + ": " + end_reason_->text(),
        end_reason_->text());
    // What it held (its queue, its buffers) goes back to the system.
    release_free_memory_soon(socket_.get_executor());
  }
  deadline_.cancel();
  stall_timer_.cancel();
  std::error_code ignored;
  socket_.close(ignored);
  // The list is moved out first, so a notice that registers another cannot disturb the loop. By
  // now the reason is set and the socket closed.
  for (auto& notice : std::exchange(end_notices_, {})) notice();
  if (write_progress_) write_progress_();
}

}  // namespace zmtp
