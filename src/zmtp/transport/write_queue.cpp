#include "zmtp/transport/write_queue.hpp"

#include <algorithm>

namespace zmtp {
namespace {

// A queue that once held more than this many runs gives its room back when
// it empties. Below it the room stays: a subscriber that falls behind by a
// burst and catches up again does so at every burst, and growing its ring
// back each time would cost a dozen allocations per burst for each of a
// hundred subscribers.
constexpr std::size_t kKeptRing = 4096;

}  // namespace

void WriteQueue::push(WireRef owner, std::span<const std::uint8_t> bytes, std::uint32_t messages,
                      bool reply) {
  if (count_ == ring_.size()) {
    // Grow to the next power of two, the queue's order kept.
    std::vector<Run> grown(std::max<std::size_t>(16, 2 * ring_.size()));
    for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(at(i));
    ring_ = std::move(grown);
    head_ = 0;
  }
  unwritten_ += bytes.size() + kRunOverhead;
  queued_messages_ += messages;
  if (reply) ++unwritten_replies_;
  at(count_++) = Run{std::move(owner), bytes.data(), bytes.size(), messages, reply};
}

std::span<const asio::const_buffer> WriteQueue::gather() {
  gather_.clear();
  if (count_ > 1 && gather_.capacity() < kMaxGather) gather_.reserve(kMaxGather);
  std::size_t total = 0;
  for (std::size_t i = 0; i < count_ && gather_.size() < kMaxGather && total < kMaxWriteBytes;
       ++i) {
    const Run& run = at(i);
    const std::size_t skip = i == 0 ? front_written_ : 0;
    const std::size_t size = std::min(run.size - skip, kMaxWriteBytes - total);
    gather_.push_back(asio::buffer(run.data + skip, size));
    total += size;
  }
  gathered_ = total;
  return gather_;
}

void WriteQueue::let_go(Run& run) noexcept {
  unwritten_ -= run.size + kRunOverhead;
  if (run.reply) --unwritten_replies_;
  run.owner = WireRef();
}

void WriteQueue::took(std::size_t written) {
  written += front_written_;
  while (count_ > 0 && written >= at(0).size) {
    Run& front = at(0);
    written -= front.size;
    written_messages_ += front.messages;
    let_go(front);
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
  }
  front_written_ = written;
  if (count_ == 0 && ring_.size() > kKeptRing) {
    ring_ = {};
    head_ = 0;
  }
}

void WriteQueue::keep_gathered() {
  const std::size_t kept = std::min(count_, gather_.size());
  for (std::size_t i = kept; i < count_; ++i) let_go(at(i));
  count_ = kept;
}

void WriteQueue::clear() {
  for (std::size_t i = 0; i < count_; ++i) let_go(at(i));
  ring_ = {};
  head_ = count_ = 0;
  front_written_ = 0;
}

}  // namespace zmtp
