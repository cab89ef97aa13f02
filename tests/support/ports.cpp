// The fixed ports (see ports.hpp).
#include "ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace test {

std::vector<std::uint16_t> ports_in_use() {
  std::vector<std::uint16_t> busy;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // LISTEN, or CLOSE: bound without listening (a test may hold a port
      // that way to see the bridge fail).
      if (state != "0A" && state != "07") continue;
      const auto port =
          static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
      for (std::uint16_t fixed : {kMasterPort, kSlavesPort, kDashPort})
        if (port == fixed && std::find(busy.begin(), busy.end(), port) == busy.end())
          busy.push_back(port);
    }
  }
  std::sort(busy.begin(), busy.end());
  return busy;
}

bool wait_for_free_ports(std::chrono::milliseconds deadline) {
  return eventually([] { return ports_in_use().empty(); }, deadline);
}

PortHolder::PortHolder(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connections of an earlier bridge may still be closing on the port; a
  // listener keeps it taken all the same.
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd_ >= 0 && (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                   ::listen(fd_, 16) != 0)) {
    ::close(fd_);
    fd_ = -1;
  }
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

bool has_ipv6_loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace test
