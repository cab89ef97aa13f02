#include "zmtp/transport/event_loop.hpp"

#include <utility>

#include "zmtp/log/console.hpp"
#include "zmtp/platform/cpus.hpp"
#include "zmtp/platform/descriptors.hpp"
#include "zmtp/platform/pages.hpp"
#include "zmtp/platform/socket.hpp"
#include "zmtp/transport/connection.hpp"
#include "zmtp/transport/writer_threads.hpp"

namespace zmtp {
namespace {

// The system's pages for large messages, installed before main in every
// program with a loop, so that none of its messages comes from the heap first.
[[maybe_unused]] const bool system_pages_installed = install_page_source(platform::system_pages);

}  // namespace

struct EventLoop::DueWrite {
  Connection* connection;
  Connection::WriteAttempt attempt;
};

EventLoop::EventLoop() : work_(asio::make_work_guard(context_)) {
  ignore_broken_pipes();
  platform::raise_descriptor_limit();
}

EventLoop::~EventLoop() {
  writer_threads_.reset();
  deliveries_.clear();
  delivering_.clear();
  writes_.clear();
  writing_.clear();
}

void EventLoop::decode() {
  for (auto* work : decoders_) work->decode();
}

void EventLoop::deliver() {
  decoded_ = 0;
  // The audience that had a large round before likely has one again: the
  // writer threads wake while the delivery goes on, not after it.
  if (last_round_parallel_ && !deliveries_.empty()) writer_threads_->expect();
  while (!deliveries_.empty()) {
    delivering_.swap(deliveries_);
    for (auto& work : delivering_) work->deliver();
    delivering_.clear();
  }
}

void EventLoop::write() {
  deferred_batches_ = 0;
  // A connection listed twice writes once: the second finds nothing new.
  if (writes_.empty()) return;
  last_round_parallel_ = false;
  while (!writes_.empty()) {
    writing_.swap(writes_);
    if (writing_.size() >= kParallelWrites && write_in_parallel())
      last_round_parallel_ = true;
    else
      for (auto& connection : writing_) connection->write_pending();
    writing_.clear();
  }
}

bool EventLoop::write_in_parallel() {
  if (!std::exchange(writer_threads_chosen_, true)) {
    // Only a write that never waits may run where the loop waits for it.
    const std::size_t helpers =
        platform::writes_without_waiting() ? writer_threads_for(platform::usable_cpus()) : 0;
    if (helpers > 0) writer_threads_ = std::make_unique<WriterThreads>(helpers);
  }
  if (!writer_threads_) return false;
  for (auto& connection : writing_)
    if (connection->write_due()) due_.push_back({connection.get(), {}});
  auto attempt = [this](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) due_[i].attempt = due_[i].connection->attempt_write();
  };
  writer_threads_->run(due_.size(), attempt);
  // In the order listed, as on one thread: a connection's end, its line and
  // the buffers it lets go all happen here.
  for (auto& due : due_) due.connection->wrote(due.attempt);
  due_.clear();
  return true;
}

}  // namespace zmtp
