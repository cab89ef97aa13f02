// The socket options and socket errors whose means differ between systems.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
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

// Writes what the socket takes at once, without waiting and without
// changing the socket's mode: the bytes written, with `ec` set to
// would_block when it took none. Nothing where the system has no such
// write (Windows, whose sockets the event loop drives by overlapped I/O
// alone); the caller then writes asynchronously.
std::optional<std::size_t> write_without_waiting(asio::ip::tcp::socket& socket,
                                                 std::span<const asio::const_buffer> buffers,
                                                 std::error_code& ec);

// Whether write_without_waiting() writes on this system: a write then
// takes no more than the system call's own time, on any thread, so a turn
// may spread a large fan-out's writes over threads and wait for them.
bool writes_without_waiting() noexcept;
// Reads what the socket holds, up to `into`'s size, without waiting and
// without changing the socket's mode: the bytes read, with `ec` set to
// would_block when there were none and to eof when the peer has closed.
// Nothing where the system has no such read (Windows, as for writes): a
// reader there keeps a read in progress, into a buffer of its own, instead
// of waiting for input with none.
std::optional<std::size_t> read_without_waiting(asio::ip::tcp::socket& socket,
                                                std::span<std::uint8_t> into, std::error_code& ec);
// Whether read_without_waiting() reads here.
bool reads_without_waiting() noexcept;

// Out of descriptors, socket buffers or memory: accepting again at once
// would only fail again. Asio reports these in its own error category.
bool is_resource_exhaustion(const std::error_code& ec);

}  // namespace zmtp::platform
