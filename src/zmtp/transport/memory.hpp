// Giving memory back to the system after a peak. The allocator keeps freed
// memory for reuse, so after a hostile burst (a stalled subscriber's queue,
// thousands of connections) the process would stay at its peak size, which
// looks like a leak to whoever watches it. Large messages are pages of their
// own and go back as they are let go; for the rest, shortly after a peak has
// been let go (a connection cut at a bound, a long queue drained or dropped,
// a large set of connections shrunk), the loop's message pool lets go of its
// spare blocks and the C library's heap returns its free pages.
#pragma once

#include <asio/any_io_executor.hpp>

namespace zmtp {

// Asks for free memory to go back to the system in about a second, once,
// however often it is asked meanwhile.
void release_free_memory_soon(const asio::any_io_executor& loop);

}  // namespace zmtp
