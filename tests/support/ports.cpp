// The fixed ports (see ports.hpp).
#include "ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace test {

namespace {

struct Bound {
  std::uint16_t port;
  std::string inode;  // of the socket, as /proc/PID/fd shows it: socket:[INODE]
};

// The sockets listening on, or bound without listening to, a fixed port.
std::vector<Bound> bound_sockets() {
  std::vector<Bound> bound;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // LISTEN, or CLOSE: bound without listening (a test may hold a port
      // that way to see the bridge fail).
      if (state != "0A" && state != "07") continue;
      const auto port =
          static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
      for (std::uint16_t fixed : {kMasterPort, kSlavesPort, kDashPort})
        if (port == fixed) bound.push_back({port, inode});
    }
  }
  return bound;
}

// The process that has the socket `inode` open, with its program's name, or
// nothing if no process visible here has it.
std::optional<std::string> holder_of(const std::string& inode) {
  const std::string link = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code read_ec;
      if (std::filesystem::read_symlink(fd.path(), read_ec) != link) continue;
      std::ifstream comm(proc.path() / "comm");
      std::string program;
      std::getline(comm, program);
      return "pid " + pid + (program.empty() ? "" : " (" + program + ")");
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::uint16_t> ports_in_use() {
  std::vector<std::uint16_t> busy;
  for (const Bound& socket : bound_sockets())
    if (std::find(busy.begin(), busy.end(), socket.port) == busy.end()) busy.push_back(socket.port);
  std::sort(busy.begin(), busy.end());
  return busy;
}

std::string port_holders() {
  // Ports by holder, in the order the holders are first met.
  std::vector<std::pair<std::string, std::vector<std::uint16_t>>> holders;
  for (const Bound& socket : bound_sockets()) {
    const std::string holder =
        holder_of(socket.inode).value_or("a process not visible here (another user's?)");
    auto it = std::find_if(holders.begin(), holders.end(),
                           [&](const auto& entry) { return entry.first == holder; });
    if (it == holders.end()) it = holders.insert(holders.end(), {holder, {}});
    if (std::find(it->second.begin(), it->second.end(), socket.port) == it->second.end())
      it->second.push_back(socket.port);
  }
  std::string text;
  for (auto& [holder, ports] : holders) {
    std::sort(ports.begin(), ports.end());
    if (!text.empty()) text += "; ";
    for (std::size_t i = 0; i < ports.size(); ++i)
      text += (i ? ", " : "") + std::to_string(ports[i]);
    text += " by " + holder;
  }
  return text;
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
