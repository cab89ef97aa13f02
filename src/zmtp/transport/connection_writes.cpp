// The connection's write queue: runs of bytes queued whole (a message, or
// consecutive messages of one batch in memory they share), written by one
// gather write per turn of the loop (write_pending) and, for what the socket
// did not take at once, by the writer coroutine as the socket takes it. A
// short write is taken up from where it stopped. The bounds on what a peer
// that does not keep up may make us hold are watched here too.
#include <algorithm>
#include <asio/bind_allocator.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <span>

#include "zmtp/platform/error_text.hpp"
#include "zmtp/platform/socket.hpp"
#include "zmtp/transport/connection.hpp"
#include "zmtp/transport/memory.hpp"

namespace zmtp {
namespace {

// Asio writes at most this many buffers per system call anyway.
constexpr std::size_t kMaxGather = 64;
// A write offers the kernel at most this much: as much as a socket buffer
// takes at once on a fast link, so that a burst leaves in a few large
// writes while no single one holds the loop for long.
constexpr std::size_t kMaxWriteBytes = 512 * 1024;

// A queue that once held more than this many runs gives its room back when
// it empties. Below it the room stays: a subscriber that falls behind by a
// burst and catches up again does so at every burst, and growing its ring
// back each time would cost a dozen allocations per burst for each of a
// hundred subscribers.
constexpr std::size_t kKeptRing = 4096;

// A backlog that once passed this much leaves the pool's spare blocks and
// free heap pages behind when it drains or goes: they go back to the
// system then. Below it what a steady stream keeps in reserve stays.
constexpr std::size_t kLargeBacklog = 1024 * 1024;

// What a queued run keeps in memory beside its bytes: its place in the
// queue. The bound on a slow subscriber is a bound on memory.
constexpr std::size_t kRunOverhead = sizeof(void*) * 5;

bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

Error Connection::write_failure(const std::error_code& ec) {
  if (stop_reason_) return *stop_reason_;
  failed_ = true;
  if (expired_) return errors::timed_out();
  return Error(Error::Kind::failure,
               "write tcp " + endpoints_ + ": " + platform::system_error_text(ec));
}

asio::awaitable<Status> Connection::write_now(std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return write_failure(ec);
  co_return Status{};
}

bool Connection::reply(WireRef wire, std::size_t limit) {
  if (stopping()) return true;  // nobody to answer
  if (unwritten_replies_ >= limit) return false;
  ++unwritten_replies_;
  const auto bytes = wire->bytes();
  enqueue(std::move(wire), bytes, 1, true);
  return true;
}

std::uint64_t Connection::send(WireRef wire) {
  if (stopping()) return 0;
  const auto bytes = wire->bytes();
  enqueue(std::move(wire), bytes, 1, false);
  return stopping() ? 0 : queued_messages_;
}

void Connection::queue_run(const WireRef& owner, std::span<const std::uint8_t> bytes,
                           std::uint32_t messages) {
  if (stopping()) return;
  if (count_ > 0) {
    auto& last = queued(count_ - 1);
    if (last.owner == owner && last.data + last.size == bytes.data() && !last.reply) {
      last.size += bytes.size();
      last.messages += messages;
      pending_bytes_ += bytes.size();
      queued_since_progress_ += bytes.size();
      queued_messages_ += messages;
      if (pending_bytes_ > watch_above_) backlog_grew();
      return;
    }
  }
  enqueue(owner, bytes, messages, false);
}

void Connection::enqueue(WireRef owner, std::span<const std::uint8_t> bytes, std::uint32_t messages,
                         bool reply) {
  if (count_ == ring_.size()) {
    // Grow to the next power of two, the queue's order kept.
    std::vector<Pending> grown(std::max<std::size_t>(16, 2 * ring_.size()));
    for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(queued(i));
    ring_ = std::move(grown);
    head_ = 0;
  }
  pending_bytes_ += bytes.size() + kRunOverhead;
  queued_since_progress_ += bytes.size();
  queued_messages_ += messages;
  queued(count_++) = Pending{std::move(owner), bytes.data(), bytes.size(), messages, reply};
  if (!listed_for_write_ && !writing_async_) {
    listed_for_write_ = true;
    loop_.write_in_turn(shared_from_this());
  }
  if (pending_bytes_ > watch_above_) backlog_grew();
}

std::size_t Connection::gather() {
  gather_.clear();
  if (count_ > 1 && gather_.capacity() < kMaxGather) gather_.reserve(kMaxGather);
  std::size_t total = 0;
  for (std::size_t i = 0; i < count_ && gather_.size() < kMaxGather && total < kMaxWriteBytes;
       ++i) {
    const auto& run = queued(i);
    const std::size_t skip = i == 0 ? front_written_ : 0;
    const std::size_t size = std::min(run.size - skip, kMaxWriteBytes - total);
    gather_.push_back(asio::buffer(run.data + skip, size));
    total += size;
  }
  return total;
}

void Connection::write_pending() {
  listed_for_write_ = false;
  if (stopping() || writing_async_ || count_ == 0) return;
  const std::size_t offered = gather();
  std::error_code ec;
  auto taken = platform::write_without_waiting(socket_, gather_, ec);
  if (!taken) {
    // No such write here: the writer writes it all.
    writing_async_ = true;
    wake_writer();
    return;
  }
  std::size_t written = *taken;
  if (would_block(ec)) {
    written = 0;
    ec = {};
  }
  if (ec) {
    write_failed(ec);
    return;
  }
  took(written);
  if (count_ == 0) return;
  if (written == offered) {
    // It took all it was offered: the rest goes in this turn's next round.
    listed_for_write_ = true;
    loop_.write_in_turn(shared_from_this());
    return;
  }
  // The socket's buffer is full: the writer goes on as it takes more.
  writing_async_ = true;
  wake_writer();
}

asio::awaitable<Error> Connection::writer() {
  for (;;) {
    if (stop_reason_) co_return *stop_reason_;
    if (write_failure_) co_return *write_failure_;
    if (!writing_async_ || count_ == 0) {
      writing_async_ = false;
      wake_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await wake_.async_wait(
          asio::bind_allocator(RoomAllocator<void, kRoom>(&wake_room_),
                               asio::experimental::as_tuple(asio::use_awaitable)));
      continue;
    }
    (void)gather();
    // The gather points into the queue: it stays until the write is over,
    // whatever happens to the connection meanwhile.
    write_in_flight_ = true;
    auto [ec, written] = co_await socket_.async_write_some(
        std::span<const asio::const_buffer>(gather_),
        asio::bind_allocator(RoomAllocator<void, 512>(&write_room_),
                             asio::experimental::as_tuple(asio::use_awaitable)));
    write_in_flight_ = false;
    if (stop_reason_) {
      drop_queue();
      co_return *stop_reason_;
    }
    if (ec) {
      write_failed(ec);
      co_return *write_failure_;
    }
    took(written);
    if (count_ == 0) writing_async_ = false;
  }
}

void Connection::wake_writer() {
  wake_.cancel();
}

void Connection::took(std::size_t written) {
  if (written == 0) return;
  took_last_ = std::chrono::steady_clock::now();
  if (watching_for_stall_) last_progress_ = took_last_;
  queued_since_progress_ = 0;
  written += front_written_;
  while (count_ > 0 && written >= queued(0).size) {
    auto& front = queued(0);
    written -= front.size;
    pending_bytes_ -= front.size + kRunOverhead;
    if (front.reply) --unwritten_replies_;
    written_messages_ += front.messages;
    front.owner = WireRef();
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
  }
  front_written_ = written;
  if (behind_) {
    backlog_->last_progress = took_last_;
    if (pending_bytes_ <= backlog_->threshold) {
      set_behind(false);
      rewatch();
    }
  }
  if (count_ > 0) return;
  if (ring_.size() > kKeptRing) {
    ring_ = {};
    head_ = 0;
  }
  if (held_large_backlog_) {
    // A backlog has drained: what it held goes back to the system.
    held_large_backlog_ = false;
    release_free_memory_soon(socket_.get_executor());
  }
  rewatch();
}

void Connection::write_failed(const std::error_code& ec) {
  // The stream broke: the message it broke in fails with the frame it
  // reached, everything after it as closed.
  Error failure = write_failure(ec);
  if (count_ > 0 && !stop_reason_) {
    const auto& front = queued(0);
    const WireMessage& owner = *front.owner;
    const std::size_t offset =
        static_cast<std::size_t>(front.data - owner.bytes().data()) + front_written_;
    broken_message_ = written_messages_ + 1;
    broken_failure_ = Error(failure).wrap("error sending frame " +
                                          std::to_string(owner.frame_containing(offset)) + "/" +
                                          std::to_string(owner.frame_count()));
  }
  write_failure_ = std::move(failure);
  drop_queue();
  wake_writer();
}

void Connection::drop_queue() {
  // A connection that leaves with a backlog: what it held goes back to the
  // system.
  if (held_large_backlog_ || ring_.size() > kKeptRing)
    release_free_memory_soon(socket_.get_executor());
  held_large_backlog_ = false;
  ring_ = {};
  head_ = count_ = 0;
  front_written_ = 0;
  pending_bytes_ = unwritten_replies_ = 0;
  if (behind_) set_behind(false);
  rewatch();
}

void Connection::keep_only_write_in_flight() {
  // The gather holds one buffer per run, from the front of the queue.
  const std::size_t kept = std::min(count_, gather_.size());
  for (std::size_t i = kept; i < count_; ++i) {
    auto& run = queued(i);
    pending_bytes_ -= run.size + kRunOverhead;
    if (run.reply) --unwritten_replies_;
    run.owner = WireRef();
  }
  count_ = kept;
  if (behind_) set_behind(false);
}

void Connection::count_backlog_in(BacklogCount* count) {
  if (behind_) set_behind(false);
  backlog_ = count;
  if (backlog_ && !stopping() && pending_bytes_ > backlog_->threshold) set_behind(true);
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
  if (pending_bytes_ > kLargeBacklog) held_large_backlog_ = true;
  if (backlog_ && !behind_ && pending_bytes_ > backlog_->threshold) set_behind(true);
  rewatch();
  if (pending_bytes_ > bounds_.stalled) check_unwritten();
}

void Connection::check_unwritten() {
  if (pending_bytes_ > bounds_.cap) {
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
  stall_timer_.expires_at(since + bounds_.deadline);
  stall_timer_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->stopping()) return;
    self->watching_for_stall_ = false;
    if (self->pending_bytes_ <= self->bounds_.stalled) return;  // it caught up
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
