// The layer's single I/O thread. Every socket, connection set and
// subscription set lives on it, so none of them needs a lock; the callers'
// threads reach it only through the receive queue, the outgoing queues and
// posted tasks.
#pragma once

#include <asio/io_context.hpp>

namespace zmtp {

// Started on first use; stopped and joined when the process exits normally.
asio::io_context& io_context();

}  // namespace zmtp
