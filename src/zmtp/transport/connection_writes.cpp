// The connection's write queue: messages and replies queued whole, drained by
// gather writes of everything pending, one system call each; a short write
// is taken up from where it stopped. A lone message goes out in the turn
// that queues it; while a reader still holds input whose deliveries will
// follow, the write waits for them (write_batching.hpp). The bounds on what a
// subscriber that does not keep up may make us hold are watched here too.
#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <span>

#include "zmtp/transport/connection.hpp"
#include "zmtp/transport/memory.hpp"

namespace zmtp {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Asio writes at most this many buffers per system call anyway.
constexpr std::size_t kMaxGather = 64;

// A run of messages up to this size is copied into one buffer of the gather,
// so that one write carries many of them: a write per 64 small messages
// (4 KiB of 64-byte ones) would cost the kernel's send path, and the
// subscriber a wake-up, for every 4 KiB. Copying 64 bytes costs far less.
constexpr std::size_t kCopiedMessage = 512;
// The most one write copies, per connection that is sent small messages.
constexpr std::size_t kStagingBytes = 32 * 1024;
// While a reader holds input whose deliveries follow, a queue is written
// once it holds this much: a full write.
constexpr std::size_t kFullWrite = 64 * 1024;

// A queue that once held more than this many messages gives its room back
// when it empties. Below it, the room stays: a subscriber that falls behind
// by a burst and catches up again does so at every burst, and growing its
// ring back each time would cost a dozen allocations per burst for each of
// a hundred subscribers. 4,096 slots are 64 KiB per connection, held only
// by one that has been that far behind.
constexpr std::size_t kKeptRing = 4096;

// What a queued message keeps in memory: its one allocation and its place in
// the queue. The bound on a slow subscriber is a bound on memory, so it
// counts this rather than the bytes on the wire.
std::size_t held_bytes(const WireMessage& wire) {
  return wire.held_bytes() + 64;
}

}  // namespace

struct Connection::WriteHandler {
  using allocator_type = RoomAllocator<void, kWriteRoom>;
  allocator_type get_allocator() const noexcept { return allocator_type(&self->write_room_); }
  void operator()(const std::error_code& ec, std::size_t written) { self->on_written(ec, written); }
  std::shared_ptr<Connection> self;
};

asio::awaitable<Status> Connection::write_now(std::span<const std::uint8_t> bytes) {
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  if (ec) co_return write_failure(ec);
  co_return Status{};
}

bool Connection::reply(WireRef wire, std::size_t limit) {
  if (ended_) return true;  // nobody to answer
  if (unwritten_replies_ >= limit) return false;
  ++unwritten_replies_;
  enqueue(std::move(wire), true);
  if (!ended_) flush();
  return true;
}

std::uint64_t Connection::send(WireRef wire) {
  if (ended_) return 0;
  enqueue(std::move(wire), false);
  if (ended_) return 0;
  const std::uint64_t number = queued_messages_;
  flush();
  return number;
}

void Connection::queue(WireRef wire) {
  if (!ended_) enqueue(std::move(wire), false);
}

void Connection::enqueue(WireRef wire, bool reply) {
  if (count_ == ring_.size()) {
    // Grow to the next power of two, the queue's order kept.
    std::vector<Pending> grown(std::max<std::size_t>(16, 2 * ring_.size()));
    for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(queued(i));
    ring_ = std::move(grown);
    head_ = 0;
  }
  pending_bytes_ += held_bytes(*wire);
  queued_wire_bytes_ += wire->bytes().size();
  ++queued_messages_;
  queued(count_++) = Pending{std::move(wire), reply};
  if (pending_bytes_ > stalled_bound_) check_unwritten();
}

void Connection::pop_front() noexcept {
  auto& front = queued(0);
  pending_bytes_ -= held_bytes(*front.wire);
  queued_wire_bytes_ -= front.wire->bytes().size();
  if (front.reply) --unwritten_replies_;
  front.wire = WireRef();
  head_ = (head_ + 1) & (ring_.size() - 1);
  --count_;
  ++written_messages_;
}

void Connection::flush() {
  if (writing_ || count_ == 0 || ended_) return;
  if (queued_wire_bytes_ >= kFullWrite || !batching_.input_held()) {
    write_pending();
    return;
  }
  if (flush_scheduled_) return;
  // A reader holds input whose deliveries follow: write once it lets go, so
  // that they leave in the same gather write.
  flush_scheduled_ = true;
  batching_.flush_after_input(shared_from_this());
}

void Connection::write_held() {
  flush_scheduled_ = false;
  if (!writing_ && count_ > 0 && !ended_) write_pending();
}

void Connection::write_pending() {
  writing_ = true;
  gather_.clear();
  staging_.clear();
  // The messages in queue order: a large one is a buffer of its own, a run
  // of small ones is copied into one. The copies never move: the staging
  // buffer has its size for this write before the first copy. It grows with
  // the queues it has seen, so that a connection that only ever wrote its
  // handshake or a few lone messages does not hold the full size.
  const std::size_t wanted = std::min(kStagingBytes, queued_wire_bytes_);
  if (staging_.capacity() < wanted)
    staging_.reserve(std::min(kStagingBytes, std::max(wanted, 2 * staging_.capacity())));
  bool staging_run = false;
  // A gather of more than one buffer takes its full size at once, rather
  // than growing a step at a time.
  if (count_ > 1 && gather_.capacity() < kMaxGather) gather_.reserve(kMaxGather);
  for (std::size_t i = 0; i < count_; ++i) {
    auto bytes = queued(i).wire->bytes();
    if (i == 0) bytes = bytes.subspan(front_written_);
    const bool small = bytes.size() <= kCopiedMessage && count_ > 1;
    if (small && staging_.size() + bytes.size() <= staging_.capacity()) {
      if (!staging_run && gather_.size() == kMaxGather) break;
      const std::size_t at = staging_.size();
      staging_.insert(staging_.end(), bytes.begin(), bytes.end());
      if (staging_run)
        gather_.back() = asio::buffer(staging_.data() + (at - gather_.back().size()),
                                      gather_.back().size() + bytes.size());
      else
        gather_.push_back(asio::buffer(staging_.data() + at, bytes.size()));
      staging_run = true;
      continue;
    }
    if (small || gather_.size() == kMaxGather) break;  // the staging buffer is full
    gather_.push_back(asio::buffer(bytes.data(), bytes.size()));
    staging_run = false;
  }
  // One system call per gather: a short write is taken up from where it
  // stopped, by the next call.
  // A view of the gather, not a copy: the operation would copy a vector.
  socket_.async_write_some(std::span<const asio::const_buffer>(gather_),
                           WriteHandler{shared_from_this()});
}

void Connection::on_written(const std::error_code& ec, std::size_t written) {
  writing_ = false;
  if (!ec) {
    if (watching_for_stall_ && written > 0) last_progress_ = std::chrono::steady_clock::now();
    written += front_written_;
    const std::uint64_t before = written_messages_;
    while (count_ > 0 && written >= queued(0).wire->bytes().size()) {
      written -= queued(0).wire->bytes().size();
      pop_front();
    }
    front_written_ = written;
    if (count_ == 0 && ring_.size() > kKeptRing) {
      ring_ = {};
      head_ = 0;
      // A backlog has drained: what it held goes back to the system.
      release_free_memory_soon(socket_.get_executor());
    }
    if (written_messages_ != before && write_progress_) write_progress_();
    if (count_ == 0 || ended_) return;
    // A message begun is finished at once: the subscriber is not left holding
    // half of it while a burst is handed on.
    if (front_written_ > 0)
      write_pending();
    else
      flush();
    return;
  }
  // The stream broke: the message it broke in fails with the frame it
  // reached, everything after it as closed.
  if (count_ > 0) {
    const auto& front = *queued(0).wire;
    broken_message_ = written_messages_ + 1;
    broken_failure_ =
        Error(write_failure(ec))
            .wrap("error sending frame " + std::to_string(front.frame_containing(front_written_)) +
                  "/" + std::to_string(front.frame_count()));
  } else {
    (void)write_failure(ec);
  }
  while (count_ > 0) {
    queued(0).wire = WireRef();
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
  }
  if (ring_.size() > kKeptRing) release_free_memory_soon(socket_.get_executor());
  ring_ = {};
  head_ = 0;
  front_written_ = 0;
  pending_bytes_ = unwritten_replies_ = queued_wire_bytes_ = 0;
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

}  // namespace zmtp
