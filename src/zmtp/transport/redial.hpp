// How soon a dialled peer that was lost is dialled again.
#pragma once

#include <chrono>

namespace zmtp {

// A lost peer is dialled again after a tenth of a second plus a random part
// of up to as much again, every time, as ZeroMQ's sockets do by default: a
// restarted peer is found again within its first moments (before the bridge
// starts taking the masters' queued messages), and the peers that lost the
// same server do not all come back in the same instant. The pause does not
// grow, not even while the peer refuses: five to ten attempts a second cost
// next to nothing.
inline constexpr std::chrono::milliseconds kRedialPause{100};

// The next pause before a dial: kRedialPause plus a random part in
// [0, kRedialPause].
std::chrono::milliseconds redial_pause();

}  // namespace zmtp
