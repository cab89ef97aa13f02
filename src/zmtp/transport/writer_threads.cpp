#include "zmtp/transport/writer_threads.hpp"

#include <algorithm>

namespace zmtp {
namespace {

// Shares small enough that a thread the system is slow to wake, or one
// sharing its CPU with other work, holds up little of the batch, and large
// enough that taking one is rare beside the work in it.
constexpr std::size_t kSharesPerThread = 8;
constexpr std::size_t kLeastShare = 8;

}  // namespace

WriterThreads::WriterThreads(std::size_t helpers) {
  threads_.reserve(std::max<std::size_t>(helpers, 1));
  for (std::size_t i = 0; i < std::max<std::size_t>(helpers, 1); ++i)
    threads_.emplace_back([this] { serve(); });
}

WriterThreads::~WriterThreads() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  batch_offered_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WriterThreads::run_batch(std::size_t count, Share share, void* context) {
  if (count == 0) return;
  {
    std::lock_guard lock(mutex_);
    share_ = share;
    context_ = context;
    count_ = count;
    share_size_ = std::max(kLeastShare, count / ((threads_.size() + 1) * kSharesPerThread));
    next_.store(0, std::memory_order_relaxed);
    helpers_busy_ = threads_.size();
    ++batch_;
  }
  batch_offered_.notify_all();
  take_shares();
  // Every helper has to have left the batch before the next one is offered
  // (or its items go): one that woke late would otherwise take shares of
  // the next batch as this one's.
  std::unique_lock lock(mutex_);
  helpers_done_.wait(lock, [this] { return helpers_busy_ == 0; });
}

void WriterThreads::take_shares() {
  for (;;) {
    const std::size_t begin = next_.fetch_add(share_size_, std::memory_order_relaxed);
    if (begin >= count_) return;
    share_(context_, begin, std::min(count_, begin + share_size_));
  }
}

void WriterThreads::serve() {
  std::uint64_t served = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    batch_offered_.wait(lock, [&] { return ending_ || batch_ != served; });
    if (ending_) return;
    served = batch_;
    lock.unlock();
    take_shares();
    lock.lock();
    if (--helpers_busy_ == 0) helpers_done_.notify_one();
  }
}

}  // namespace zmtp
