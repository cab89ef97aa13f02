// How many of a set of connections are behind: each holds more than
// `threshold` bytes queued and unwritten. The connections keep the count as
// they queue and write (Connection::count_backlog_in); what it means for
// reading is the owner's rule (endpoints/back_pressure.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zmtp {

struct BacklogCount {
  std::size_t threshold = SIZE_MAX;
  std::size_t behind = 0;
  // When one of them that was behind last took bytes.
  std::chrono::steady_clock::time_point last_progress{};
};

}  // namespace zmtp
