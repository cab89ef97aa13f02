// The socket options and socket errors whose means differ between systems.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <system_error>

namespace zmtp::platform {

// Before bind: this listener alone owns its port (a second process cannot
// bind it), yet a restarted bridge binds while connections of the run
// before are still closing.
std::error_code own_port_exclusively(asio::ip::tcp::acceptor& acceptor);

// Keep-alive on: the first probe after `idle` of silence, then one every
// `interval`, the peer declared dead after `probes` unanswered ones (where
// the system lets the count be set). Best effort; failures are ignored.
void set_keep_alive(asio::ip::tcp::socket& socket, std::chrono::seconds idle,
                    std::chrono::seconds interval, int probes);

// Data written and left unacknowledged for `limit` ends the connection, so
// that a peer that vanished while data was on its way to it is declared dead
// as soon as an idle one is by keep-alive, rather than after the system's
// own retransmission count (about 15 minutes). Best effort, where the system
// offers it; failures are ignored.
void set_unacknowledged_limit(asio::ip::tcp::socket& socket, std::chrono::seconds limit);

// Out of descriptors, socket buffers or memory: accepting again at once
// would only fail again. Asio reports these in its own error category.
bool is_resource_exhaustion(const std::error_code& ec);

}  // namespace zmtp::platform
