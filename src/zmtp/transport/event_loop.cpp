#include "zmtp/transport/event_loop.hpp"

#include <algorithm>

#include "zmtp/log/console.hpp"
#include "zmtp/platform/descriptors.hpp"
#include "zmtp/transport/connection.hpp"

namespace zmtp {
namespace {

// As long as a subscriber may take nothing before it counts as stalled:
// holding the masters for longer would only keep stalled subscribers from
// being judged so.
constexpr std::chrono::seconds kHoldPatience{5};

}  // namespace

EventLoop::EventLoop() : work_(asio::make_work_guard(context_)), hold_timer_(context_) {
  ignore_broken_pipes();
  platform::raise_descriptor_limit();
}

EventLoop::~EventLoop() {
  fed_.clear();
  deliveries_.clear();
  delivering_.clear();
  writes_.clear();
  writing_.clear();
}

void EventLoop::decode() {
  if (holding_masters()) return;
  for (auto* work : decoders_) work->decode();
}

void EventLoop::deliver() {
  decoded_ = 0;
  while (!deliveries_.empty()) {
    delivering_.swap(deliveries_);
    for (auto& work : delivering_) work->deliver();
    delivering_.clear();
    delivered_ = true;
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
  if (std::exchange(delivered_, false)) judge_backlog();
}

void EventLoop::judge_backlog() {
  if (fed_.empty()) return;
  const bool keeping_up =
      std::any_of(fed_.begin(), fed_.end(), [](const std::shared_ptr<Connection>& subscriber) {
        return !subscriber->stopping() && subscriber->unwritten_bytes() <= kBehind;
      });
  fed_.clear();
  if (keeping_up) {
    holding_ = false;
    return;
  }
  if (!holding_) last_progress_ = std::chrono::steady_clock::now();
  holding_ = true;
  watch_hold();
}

void EventLoop::subscriber_progress(bool drained) {
  if (!holding_) return;
  last_progress_ = std::chrono::steady_clock::now();
  suspended_ = false;
  if (drained)
    holding_ = false;
  else
    watch_hold();
}

void EventLoop::watch_hold() {
  if (hold_watched_) return;
  hold_watched_ = true;
  hold_timer_.expires_at(last_progress_ + kHoldPatience);
  hold_timer_.async_wait([this](const std::error_code&) {
    hold_watched_ = false;
    if (!holding_) return;
    if (std::chrono::steady_clock::now() - last_progress_ >= kHoldPatience) {
      suspended_ = true;  // until a subscriber takes something again
      return;
    }
    watch_hold();
  });
}

}  // namespace zmtp
