#include "zmtp/transport/writer_threads.hpp"

#include <algorithm>
#include <chrono>

namespace zmtp {
namespace {

// Shares small enough that a thread the system is slow to wake, or one
// sharing its CPU with other work, holds up little of the batch, and large
// enough that taking one is rare beside the work in it.
constexpr std::size_t kSharesPerThread = 8;
constexpr std::size_t kLeastShare = 8;

// How long a helper waits awake for a batch: after expect(), about the time
// delivery to ten thousand connections takes before their writes are
// offered; after a batch, long enough for the next round of the same turn
// (what the sockets took whole is written again at once).
constexpr auto kAwaitExpected = std::chrono::milliseconds(2);
constexpr auto kAwaitNext = std::chrono::microseconds(50);

// How long the forwarding thread waits awake for the helpers' last shares
// before it sleeps: a share is a few dozen writes.
constexpr auto kAwaitHelpers = std::chrono::milliseconds(1);

// Waits awake until `ready()` or for `limit`; whether it became ready. The
// other threads of the process get the CPU at every check, should it have
// to share one.
template <class Ready>
bool await_awake(Ready ready, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return ready();
    std::this_thread::yield();
  }
}

}  // namespace

WriterThreads::WriterThreads(std::size_t helpers) {
  helpers = std::max<std::size_t>(helpers, 1);
  threads_.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { serve(); });
}

WriterThreads::~WriterThreads() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WriterThreads::expect() {
  {
    std::lock_guard lock(mutex_);
    expected_.fetch_add(1, std::memory_order_relaxed);
  }
  wake_.notify_all();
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
    helpers_busy_.store(threads_.size(), std::memory_order_relaxed);
    // A helper awake sees the batch by this number, without the lock.
    batch_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();  // no system call when every helper is awake
  take_shares();
  // Every helper has to have left the batch before the next one is offered
  // (or its items go): one that woke late would otherwise take shares of
  // the next batch as this one's.
  auto helpers_done = [this] { return helpers_busy_.load(std::memory_order_acquire) == 0; };
  if (await_awake(helpers_done, kAwaitHelpers)) return;
  std::unique_lock lock(mutex_);
  helpers_done_.wait(lock, helpers_done);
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
  std::uint64_t expectation = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] {
        return ending_ || batch_.load(std::memory_order_relaxed) != served ||
               expected_.load(std::memory_order_relaxed) != expectation;
      });
      if (ending_) return;
      const bool expecting = expected_.load(std::memory_order_relaxed) != expectation;
      expectation = expected_.load(std::memory_order_relaxed);
      if (batch_.load(std::memory_order_relaxed) == served && expecting) {
        lock.unlock();
        const auto offered = [&] { return batch_.load(std::memory_order_acquire) != served; };
        if (!await_awake(offered, kAwaitExpected)) continue;
      }
    }
    // Batches one after another while they come soon enough.
    do {
      served = batch_.load(std::memory_order_acquire);
      take_shares();
      if (helpers_busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Under the lock: the forwarding thread may be between its check
        // and its sleep.
        std::lock_guard lock(mutex_);
        helpers_done_.notify_one();
      }
    } while (
        await_awake([&] { return batch_.load(std::memory_order_acquire) != served; }, kAwaitNext));
  }
}

}  // namespace zmtp
