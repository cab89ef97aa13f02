// The bridge's fixed ports as other programs see them: which are taken and
// by whom, a wait until they are free (another test run or benchmark may hold them),
// a plain listener that holds one, and whether IPv6 loopback exists here.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge_process.hpp"

namespace test {

// The ports of 5567-5569 that a socket listens on, or is bound to without
// listening, read from the kernel's tables rather than by binding or
// connecting, which another bridge starting just then would notice.
// Connections of an earlier bridge that are still closing do not count.
std::vector<std::uint16_t> ports_in_use();

// Who holds the ports of ports_in_use(), for a person to act on: e.g.
// "5567, 5568, 5569 by pid 4242 (quorvel-bridge)". A holder whose sockets
// this process cannot see (another user's, or another namespace's) is named
// as such. Empty when the ports are free.
std::string port_holders();

// Waits until ports_in_use() is empty; false if they stay taken (then
// port_holders() says by whom; ports_freed() in relaying_bridge.hpp says it
// in a test's failure).
bool wait_for_free_ports(std::chrono::milliseconds deadline);

// A plain listening socket on 0.0.0.0:`port`, as another program would hold it.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool holding() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool has_ipv6_loopback();

}  // namespace test
