// Opening a listening TCP port, and the options every accepted connection
// gets. What differs between operating systems is in platform/socket.hpp.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <system_error>

#include "zmtp/codec/error.hpp"
#include "zmtp/transport/address.hpp"

namespace zmtp {

// Binds and listens on `address`. Every interface means a dual-stack IPv6
// socket that also takes IPv4 peers, or plain IPv4 where the system has no
// IPv6. Failures read like "listen tcp 0.0.0.0:5567: bind: <system reason>".
Result<asio::ip::tcp::acceptor> open_listener(asio::io_context& io, const ListenAddress& address);

// Nagle off; keep-alive on with the first probe after 15 s of silence, then
// every 15 s, and the peer declared dead after 9 unanswered probes.
void apply_connection_options(asio::ip::tcp::socket& socket);

// Out of descriptors or kernel memory: accepting again at once would only
// spin. True for the errors exactly as Asio's accept reports them.
bool is_resource_exhaustion(const std::error_code& ec);

}  // namespace zmtp
