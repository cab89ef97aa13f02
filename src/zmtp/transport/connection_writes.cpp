// The connection's writes: what its write queue (write_queue.hpp) holds goes
// out in one gather write per turn of the loop (write_pending) and, for what
// the socket did not take at once, by one write after another as the socket
// takes them, each started by the one before, until the queue is empty
// (drain). The bounds on what a peer that does not keep up may make us hold
// are watched here too.
#include <algorithm>
#include <asio/bind_allocator.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <span>
#include <utility>

#include "zmtp/platform/error_text.hpp"
#include "zmtp/platform/socket.hpp"
#include "zmtp/transport/connection.hpp"
#include "zmtp/transport/memory.hpp"

namespace zmtp {
namespace {

// A backlog that once passed this much leaves the pool's spare blocks and
// free heap pages behind when it drains or goes: they go back to the
// system then. Below it what a steady stream keeps in reserve stays.
constexpr std::size_t kLargeBacklog = 1024 * 1024;

bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

Error Connection::write_failure(const std::error_code& ec) {
  if (stop_reason_) return *stop_reason_;
  return Error(Error::Kind::failure,
               "write tcp " + endpoints_ + ": " + platform::system_error_text(ec));
}

asio::awaitable<Status> Connection::write_now(std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) {
    stop(write_failure(ec));
    co_return *stop_reason_;
  }
  co_return Status{};
}

bool Connection::reply(WireRef wire, std::size_t limit) {
  if (stopping()) return true;  // nobody to answer
  if (queue_.unwritten_replies() >= limit) return false;
  const auto bytes = wire->bytes();
  enqueue(std::move(wire), bytes, 1, true);
  return true;
}

void Connection::send(WireRef wire) {
  if (stopping()) return;
  const auto bytes = wire->bytes();
  enqueue(std::move(wire), bytes, 1, false);
}

void Connection::queue_run(const WireRef& owner, std::span<const std::uint8_t> bytes,
                           std::uint32_t messages) {
  if (stopping()) return;
  if (queue_.extend(owner, bytes, messages)) {
    queued_since_progress_ += bytes.size();
    if (queue_.unwritten_bytes() > watch_above_) backlog_grew();
    return;
  }
  enqueue(owner, bytes, messages, false);
}

void Connection::enqueue(WireRef owner, std::span<const std::uint8_t> bytes, std::uint32_t messages,
                         bool reply) {
  queue_.push(std::move(owner), bytes, messages, reply);
  queued_since_progress_ += bytes.size();
  if (!listed_for_write_ && !write_in_flight_) {
    listed_for_write_ = true;
    loop_.write_in_turn(shared_from_this());
  }
  if (queue_.unwritten_bytes() > watch_above_) backlog_grew();
}

void Connection::write_pending() {
  if (write_due()) wrote(attempt_write());
}

bool Connection::write_due() noexcept {
  if (!std::exchange(listed_for_write_, false)) return false;
  return !stopping() && !write_in_flight_ && !queue_.empty();
}

Connection::WriteAttempt Connection::attempt_write() {
  WriteAttempt attempt;
  const auto buffers = queue_.gather();
  attempt.offered = queue_.gathered_bytes();
  attempt.taken = platform::write_without_waiting(socket_, buffers, attempt.error);
  return attempt;
}

void Connection::wrote(const WriteAttempt& attempt) {
  if (stopping()) return;
  if (!attempt.taken) {
    // No such write here: it is all drained.
    drain();
    return;
  }
  std::size_t written = *attempt.taken;
  std::error_code ec = attempt.error;
  if (would_block(ec)) {
    written = 0;
    ec = {};
  }
  if (ec) {
    write_failed(ec);
    return;
  }
  took(written);
  if (queue_.empty()) return;
  if (written == attempt.offered) {
    // It took all it was offered: the rest goes in this turn's next round.
    listed_for_write_ = true;
    loop_.write_in_turn(shared_from_this());
    return;
  }
  // The socket's buffer is full: the rest is drained as it takes more.
  drain();
}

void Connection::drain() {
  // The room for a write that waits, made the first time one does.
  if (!write_room_) write_room_ = std::make_unique<OperationRoom<512>>();
  // The gather points into the queue: it stays until the write is over,
  // whatever happens to the connection meanwhile.
  write_in_flight_ = true;
  socket_.async_write_some(
      queue_.gather(), asio::bind_allocator(RoomAllocator<void, 512>(write_room_.get()),
                                            [self = shared_from_this()](const std::error_code& ec,
                                                                        std::size_t written) {
                                              self->drained(ec, written);
                                            }));
}

void Connection::drained(const std::error_code& ec, std::size_t written) {
  write_in_flight_ = false;
  if (!stop_reason_) {
    if (ec)
      write_failed(ec);
    else
      took(written);
  }
  if (stop_reason_)
    drop_queue();
  else if (!queue_.empty())
    drain();
}

void Connection::took(std::size_t written) {
  if (written == 0) return;
  took_last_ = std::chrono::steady_clock::now();
  if (watching_for_stall_) last_progress_ = took_last_;
  queued_since_progress_ = 0;
  queue_.took(written);
  if (behind_) {
    backlog_->last_progress = took_last_;
    if (queue_.unwritten_bytes() <= backlog_->threshold) {
      set_behind(false);
      rewatch();
    }
  }
  if (queue_.empty() && held_large_backlog_) {
    // A backlog has drained: what it held goes back to the system.
    held_large_backlog_ = false;
    release_free_memory_soon(socket_.get_executor());
    rewatch();
  }
}

void Connection::write_failed(const std::error_code& ec) {
  // The stream broke: what is queued goes nowhere.
  Error failure = write_failure(ec);
  drop_queue();
  stop(std::move(failure));
}

void Connection::drop_queue() {
  // A connection that leaves with a backlog: what it held goes back to the
  // system.
  if (held_large_backlog_) release_free_memory_soon(socket_.get_executor());
  held_large_backlog_ = false;
  queue_.clear();
}

void Connection::count_backlog_in(BacklogCount* count) {
  if (behind_) set_behind(false);
  backlog_ = count;
  if (backlog_ && !stopping() && queue_.unwritten_bytes() > backlog_->threshold) set_behind(true);
  rewatch();
}

void Connection::set_behind(bool behind) noexcept {
  behind_ = behind;
  if (behind)
    ++backlog_->behind;
  else
    --backlog_->behind;
}

void Connection::rewatch() noexcept {
  std::size_t above = bounds_.stalled;
  if (!held_large_backlog_) above = std::min(above, kLargeBacklog);
  if (backlog_ && !behind_) above = std::min(above, backlog_->threshold);
  watch_above_ = above;
}

void Connection::backlog_grew() {
  if (queue_.unwritten_bytes() > kLargeBacklog) held_large_backlog_ = true;
  if (backlog_ && !behind_ && queue_.unwritten_bytes() > backlog_->threshold) set_behind(true);
  rewatch();
  if (queue_.unwritten_bytes() > bounds_.stalled) check_unwritten();
}

void Connection::check_unwritten() {
  if (queue_.unwritten_bytes() > bounds_.cap) {
    stop(errors::fell_behind(bounds_.cap));
    return;
  }
  if (queued_since_progress_ > bounds_.growth &&
      std::chrono::steady_clock::now() - took_last_ >= bounds_.short_deadline) {
    stop(errors::stopped_reading(bounds_.stalled));
    return;
  }
  // The clock starts when the bound is passed: what a peer holds below it
  // is no concern, however long it pauses.
  if (!watching_for_stall_) watch_for_stall(std::chrono::steady_clock::now());
}

void Connection::watch_for_stall(std::chrono::steady_clock::time_point since) {
  watching_for_stall_ = true;
  last_progress_ = since;
  if (!stall_timer_) stall_timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  stall_timer_->expires_at(since + bounds_.deadline);
  stall_timer_->async_wait([weak = weak_from_this()](const std::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->stopping()) return;
    self->watching_for_stall_ = false;
    if (self->queue_.unwritten_bytes() <= self->bounds_.stalled) return;  // it caught up
    const auto idle = std::chrono::steady_clock::now() - self->last_progress_;
    if (idle >= self->bounds_.deadline) {
      self->stop(errors::stopped_reading(self->bounds_.stalled));
      return;
    }
    // It took something meanwhile: it has the deadline again from then.
    self->watch_for_stall(self->last_progress_);
  });
}

}  // namespace zmtp
