/*
 * Decides before each turn whether the publishers stay unread, by comparing the counted
 * subscribers with those behind.
 */
#include "zmtp/endpoints/back_pressure.hpp"

#include <algorithm>

namespace zmtp {

void BackPressure::counts(Connection& subscriber) {
  ++counted_;
  subscriber.count_backlog_in(&backlog_);
}

void BackPressure::no_longer_counts(Connection& subscriber) {
  --counted_;
  subscriber.count_backlog_in(nullptr);
}

bool BackPressure::holding() {
  if (counted_ == 0 || backlog_.behind < counted_) {
    held_ = false;
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!held_) {
    held_ = true;
    held_since_ = now;
  }
  // Patience runs from the later of the two moments: held since second 10, with bytes taken at
  // second 12, it lasts until second 17.
  const auto patience_from = std::max(held_since_, backlog_.last_progress);
  if (now - patience_from >= kHoldPatience) return false;
  if (!timer_armed_) {
    timer_armed_ = true;
    timer_.expires_at(patience_from + kHoldPatience);
    timer_.async_wait([this](const std::error_code&) { timer_armed_ = false; });
  }
  return true;
}

}  // namespace zmtp
