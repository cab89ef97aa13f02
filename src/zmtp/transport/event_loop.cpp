#include "zmtp/transport/event_loop.hpp"

#include "zmtp/log/console.hpp"
#include "zmtp/platform/descriptors.hpp"
#include "zmtp/platform/pages.hpp"
#include "zmtp/transport/connection.hpp"

namespace zmtp {
namespace {

// The system's pages for large messages, installed before main in every
// program with a loop, so that none of its messages comes from the heap first.
[[maybe_unused]] const bool system_pages_installed = install_page_source(platform::system_pages);

}  // namespace

EventLoop::EventLoop() : work_(asio::make_work_guard(context_)) {
  ignore_broken_pipes();
  platform::raise_descriptor_limit();
}

EventLoop::~EventLoop() {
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
  while (!deliveries_.empty()) {
    delivering_.swap(deliveries_);
    for (auto& work : delivering_) work->deliver();
    delivering_.clear();
  }
}

void EventLoop::write() {
  deferred_batches_ = 0;
  // A connection listed twice writes once: the second finds nothing new.
  while (!writes_.empty()) {
    writing_.swap(writes_);
    for (auto& connection : writing_) connection->write_pending();
    writing_.clear();
  }
}

}  // namespace zmtp
