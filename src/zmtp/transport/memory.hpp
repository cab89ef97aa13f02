// Giving memory back to the system after a peak. The allocator keeps freed
// memory for reuse, so after a hostile burst (a stalled subscriber's queue,
// thousands of connections) the process would stay at its peak size, which
// looks like a leak to whoever watches it. Where the C library can return
// free memory at the top of its heaps, this asks it to, shortly after a peak
// has been let go; elsewhere it does nothing.
#pragma once

#include <asio/any_io_executor.hpp>

namespace zmtp {

// Asks for free memory to go back to the system in about a second, once,
// however often it is asked meanwhile.
void release_free_memory_soon(const asio::any_io_executor& loop);

}  // namespace zmtp
