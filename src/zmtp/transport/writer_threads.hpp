// Writer threads: helpers that the forwarding thread hands a large turn's
// system calls to (event_loop.hpp, step 3). The forwarding thread offers a
// batch of items, takes shares of it itself beside the helpers, and returns
// once every helper is done with the batch: each item runs exactly once,
// and nothing of the batch runs after run() has returned. The items must
// not wait for anything but the CPU (a write that never waits), so neither
// does the forwarding thread. One hand-over per batch; between batches the
// helpers sleep, but for a while after a batch, or after the forwarding
// thread said one is coming (expect), they wait for the next awake: the
// system takes tens of microseconds to wake a sleeping thread, and a batch
// of a few hundred writes is not much longer than that.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace zmtp {

class WriterThreads {
 public:
  // Starts `helpers` threads (at least one).
  explicit WriterThreads(std::size_t helpers);
  // Ends and joins them; not during a run().
  ~WriterThreads();
  WriterThreads(const WriterThreads&) = delete;
  WriterThreads& operator=(const WriterThreads&) = delete;

  // A batch is likely soon (the forwarding thread is about to deliver to
  // a large audience): the helpers wake now and wait for it awake.
  void expect();

  // Calls `work(begin, end)` for shares [begin, end) that together cover
  // [0, count) once, on the helpers and on the calling thread; returns when
  // all have been done.
  template <class Work>
  void run(std::size_t count, Work& work) {
    run_batch(
        count,
        [](void* context, std::size_t begin, std::size_t end) {
          (*static_cast<Work*>(context))(begin, end);
        },
        &work);
  }

 private:
  using Share = void (*)(void* context, std::size_t begin, std::size_t end);
  void run_batch(std::size_t count, Share share, void* context);
  void serve();
  void take_shares();

  std::mutex mutex_;
  std::condition_variable wake_;  // a batch, an expectation or the end
  std::condition_variable helpers_done_;
  // Changed under mutex_, read without it by a helper awake and by the
  // forwarding thread waiting for the helpers.
  std::atomic<std::uint64_t> batch_{0};       // the number of the batch on offer
  std::atomic<std::uint64_t> expected_{0};    // expect() calls
  std::atomic<std::size_t> helpers_busy_{0};  // helpers not yet done with it
  bool ending_ = false;

  // The batch on offer, written before it is offered (under mutex_).
  Share share_ = nullptr;
  void* context_ = nullptr;
  std::size_t count_ = 0;
  std::size_t share_size_ = 1;
  std::atomic<std::size_t> next_{0};  // where the next share begins

  std::vector<std::thread> threads_;
};

// How many writer threads a process of `usable_cpus` runs beside its
// forwarding thread: one per further CPU, at most kMostWriterThreads.
inline constexpr std::size_t kMostWriterThreads = 7;
constexpr std::size_t writer_threads_for(std::size_t usable_cpus) noexcept {
  return usable_cpus <= 1 ? 0 : std::min(usable_cpus - 1, kMostWriterThreads);
}

}  // namespace zmtp
