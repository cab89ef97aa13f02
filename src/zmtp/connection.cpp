#include "zmtp/connection.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>

#include "zmtp/console.hpp"
#include "zmtp/event_loop.hpp"
#include "zmtp/memory.hpp"
#include "zmtp/platform/error_text.hpp"

namespace zmtp {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Asio writes at most this many buffers per system call anyway; batching more
// only delays the completion of the first ones.
constexpr std::size_t kMaxGather = 64;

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

// What a queued message keeps in memory: its one allocation and its place in
// the queue. The bound on a slow subscriber is a bound on memory, so it
// counts this rather than the bytes on the wire.
std::size_t held_bytes(const WireMessage& wire) {
  return wire.held_bytes() + 64;
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, std::size_t read_buffer_size)
    : socket_(std::move(socket)),
      deadline_(socket_.get_executor()),
      stall_timer_(socket_.get_executor()),
      read_buffer_(read_buffer_size) {
  std::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  const auto remote = socket_.remote_endpoint(ec);
  endpoints_ = describe(local) + "->" + describe(remote);
}

std::string Connection::peer() const {
  return endpoints_.substr(endpoints_.find("->") + 2);
}

Error Connection::read_failure(const std::error_code& ec, Error end_of_stream) {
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
    if (read_begin_ < read_end_) {
      read_begin_ +=
          decoder_.feed(std::span(read_buffer_.data() + read_begin_, read_end_ - read_begin_));
      if (decoder_.state() == MessageDecoder::State::complete) co_return decoder_.take_message();
      if (decoder_.state() == MessageDecoder::State::failed) {
        end(decoder_.error());
        co_return decoder_.error();
      }
    }
    read_begin_ = read_end_ = 0;
    if (before_waiting) before_waiting();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(read_buffer_), use_tuple);
    if (ec) co_return read_failure(ec, decoder_.end_of_stream());
    read_end_ = n;
  }
}

asio::awaitable<Status> Connection::write_now(std::span<const std::uint8_t> bytes) {
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  if (ec) co_return write_failure(ec);
  co_return Status{};
}

void Connection::resize_read_buffer(std::size_t size) {
  std::copy(read_buffer_.begin() + read_begin_, read_buffer_.begin() + read_end_,
            read_buffer_.begin());
  read_end_ -= read_begin_;
  read_begin_ = 0;
  read_buffer_.resize(std::max(size, read_end_));
  read_buffer_.shrink_to_fit();
}

bool Connection::reply(WireRef wire, std::size_t limit) {
  if (ended_) return true;  // nobody to answer
  if (unwritten_replies_ >= limit) return false;
  ++unwritten_replies_;
  enqueue({std::move(wire), {}, true});
  return true;
}

void Connection::send(WireRef wire, WriteDone done) {
  if (ended_) {
    if (done) done(errors::closed_connection());
    return;
  }
  enqueue({std::move(wire), std::move(done)});
}

void Connection::enqueue(Pending pending) {
  pending_bytes_ += held_bytes(*pending.wire);
  queue_.push_back(std::move(pending));
  if (pending_bytes_ > stalled_bound_) {
    check_unwritten();
    if (ended_) return;
  }
  if (!writing_) flush();
}

void Connection::bound_unwritten(std::size_t stalled, std::chrono::steady_clock::duration deadline,
                                 std::size_t cap) {
  stalled_bound_ = stalled;
  write_deadline_ = deadline;
  unwritten_cap_ = cap;
}

void Connection::check_unwritten() {
  if (pending_bytes_ > unwritten_cap_) {
    end(errors::fell_behind(unwritten_cap_));
    return;
  }
  // The clock starts when the bound is passed: what a peer holds below it
  // is no concern, however long it pauses.
  if (!watching_for_stall_) watch_for_stall(std::chrono::steady_clock::now());
}

void Connection::watch_for_stall(std::chrono::steady_clock::time_point since) {
  watching_for_stall_ = true;
  last_progress_ = since;
  stall_timer_.expires_at(since + write_deadline_);
  stall_timer_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->ended_) return;
    self->watching_for_stall_ = false;
    if (self->pending_bytes_ <= self->stalled_bound_) return;  // it caught up
    const auto idle = std::chrono::steady_clock::now() - self->last_progress_;
    if (idle >= self->write_deadline_) {
      self->end(errors::stopped_reading(self->stalled_bound_));
      return;
    }
    // It took something meanwhile: it has the deadline again from then.
    self->watch_for_stall(self->last_progress_);
  });
}

void Connection::flush() {
  if (queue_.size() >= kMaxGather) {
    write_pending();
    return;
  }
  if (flush_scheduled_) return;
  // Write once the event loop has finished what it is doing now, so that
  // messages delivered meanwhile leave in the same gather write; during an
  // input burst, once it has been handed on.
  flush_scheduled_ = true;
  event_loop().batching().flush_after_input(shared_from_this());
}

void Connection::write_held() {
  flush_scheduled_ = false;
  if (!writing_ && !queue_.empty()) write_pending();
}

void Connection::write_pending() {
  writing_ = true;
  gather_.clear();
  const std::size_t count = std::min(queue_.size(), kMaxGather);
  const auto front = queue_.front().wire->bytes();
  gather_.push_back(asio::buffer(front.data(), front.size()) + front_written_);
  for (std::size_t i = 1; i < count; ++i) {
    const auto bytes = queue_[i].wire->bytes();
    gather_.push_back(asio::buffer(bytes.data(), bytes.size()));
  }
  // One system call per gather: a short write is taken up from where it
  // stopped, by the next call.
  socket_.async_write_some(
      gather_, [self = shared_from_this()](const std::error_code& ec, std::size_t written) {
        self->on_written(ec, written);
      });
}

void Connection::on_written(const std::error_code& ec, std::size_t written) {
  if (!ec) {
    if (watching_for_stall_ && written > 0) last_progress_ = std::chrono::steady_clock::now();
    written += front_written_;
    while (!queue_.empty() && written >= queue_.front().wire->bytes().size()) {
      written -= queue_.front().wire->bytes().size();
      pending_bytes_ -= held_bytes(*queue_.front().wire);
      if (queue_.front().reply) --unwritten_replies_;
      if (queue_.front().done) queue_.front().done(Status{});
      queue_.pop_front();
    }
    front_written_ = written;
    writing_ = false;
    if (queue_.empty()) return;
    // A message begun is finished at once: the subscriber is not left holding
    // half of it while a burst is handed on.
    if (front_written_ > 0 || !event_loop().batching().input_held())
      write_pending();
    else
      flush();
    return;
  }
  // The stream broke: fail the message it broke in with the frame it
  // reached, and everything after it as closed.
  auto pending = std::move(queue_);
  queue_.clear();
  pending_bytes_ = unwritten_replies_ = 0;
  writing_ = false;
  const Error failure = write_failure(ec);
  const std::size_t reached = std::exchange(front_written_, 0);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    auto& item = pending[i];
    if (!item.done) continue;
    if (i > 0) {
      item.done(errors::closed_connection());
      continue;
    }
    const auto frame = item.wire->frame_containing(reached);
    item.done(Error(failure).wrap("error sending frame " + std::to_string(frame) + "/" +
                                  std::to_string(item.wire->frame_count())));
  }
}

void Connection::arm_deadline(std::chrono::steady_clock::duration limit) {
  deadline_armed_ = true;
  deadline_.expires_after(limit);
  deadline_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || !self->deadline_armed_) return;  // disarmed, or gone
    self->expired_ = true;
    std::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void Connection::disarm_deadline() {
  deadline_armed_ = false;
  deadline_.cancel();
}

void Connection::end(std::optional<Error> reason) {
  if (std::exchange(ended_, true)) return;
  end_reason_ = std::move(reason);
  if (end_reason_ && end_reason_->kind() == Error::Kind::limit && member_of_) {
    diagnostic_line("dropped peer " + peer() + " on " + *member_of_ + ": " + end_reason_->text());
    // What it held (its queue, its buffers) goes back to the system.
    release_free_memory_soon();
  }
  deadline_.cancel();
  stall_timer_.cancel();
  std::error_code ignored;
  socket_.close(ignored);
  for (auto& notice : std::exchange(end_notices_, {})) notice();
}

}  // namespace zmtp
