/*
 * Sets up the loop and drains deferred tasks batch by batch.
 */
#include "zmtp/transport/event_loop.hpp"

#include "zmtp/console.hpp"

namespace zmtp {

EventLoop::EventLoop()
    : work_(asio::make_work_guard(context_)), batching_(context_, batching_room_) {
  ignore_broken_pipes();
}

void EventLoop::run_deferred() {
  while (!deferred_.empty()) {
    // A task may call defer() while it runs, so the vector being iterated must be a separate one.
    running_.swap(deferred_);
    for (auto& task : running_) task->run_deferred();
    running_.clear();
  }
}

}  // namespace zmtp
