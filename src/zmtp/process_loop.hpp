// The event loop that every socket of the process runs on (zmtp.hpp), for a
// program that waits on more than sockets: the tap watches its standard
// input through the same loop. The layer's own parts never reach for it;
// each is handed the loop it runs on.
#pragma once

#include "zmtp/transport/event_loop.hpp"

namespace zmtp {

EventLoop& process_loop();

}  // namespace zmtp
