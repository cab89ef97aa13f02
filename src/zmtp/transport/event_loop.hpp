// The layer's event loop. Every endpoint, connection, handshake, reader and
// delivery is a task on one asio::io_context, and the thread that calls into
// the layer drives it: receive() runs the loop until a message is there,
// send() only appends and leaves the delivery for the next turn of the loop,
// and the other calls do their work inline. Nothing in the layer is shared
// with another thread, so nothing in it takes a lock, and no message ever
// waits for a wake-up across CPUs. All calls into the layer must come from
// one thread.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "zmtp/transport/write_batching.hpp"

namespace zmtp {

// Work that waits for the loop's next turn.
class DeferredTask {
 public:
  virtual ~DeferredTask() = default;
  virtual void run_deferred() = 0;
};

class EventLoop {
 public:
  EventLoop();

  asio::io_context& context() noexcept { return context_; }
  WriteBatching& batching() noexcept { return batching_; }

  // Runs `task` at the loop's next turn. It makes no system call, unlike a
  // post from outside the loop, which must interrupt the system's wait.
  void defer(std::shared_ptr<DeferredTask> task) { deferred_.push_back(std::move(task)); }

  // Runs ready work, then waits for events, until `done()` holds.
  template <class Done>
  void run_until(Done done) {
    for (;;) {
      run_deferred();
      if (done()) return;
      context_.run_one();
    }
  }
  // The same, giving up at `deadline`; whether `done()` holds.
  template <class Done>
  bool run_until(Done done, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      run_deferred();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      context_.run_one_until(deadline);
    }
  }

 private:
  void run_deferred();

  // The write batching's posts keep their operation here, made before the
  // loop and gone after it: the loop destroys what is still queued at its end.
  WriteBatching::Room batching_room_;
  // One thread drives it: Asio may then skip most of its internal locking.
  asio::io_context context_{1};
  // Keeps run_one() waiting for events when no operation is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  WriteBatching batching_;
  std::vector<std::shared_ptr<DeferredTask>> deferred_;
  std::vector<std::shared_ptr<DeferredTask>> running_;
};

}  // namespace zmtp
