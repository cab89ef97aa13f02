// How soon a dialled peer that was lost is dialled again.
#pragma once

#include <chrono>

namespace zmtp {

// The pause before dialling a lost peer again grows from a tenth of a second,
// so that a restarted peer is found again at once, to five seconds, so that a
// peer that stays away costs next to nothing.
inline constexpr std::chrono::milliseconds kFirstRedialPause{100};
inline constexpr std::chrono::milliseconds kLongestRedialPause{5000};

}  // namespace zmtp
