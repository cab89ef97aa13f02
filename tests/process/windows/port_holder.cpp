// A second Windows program holding one of the bridge's ports, so that the
// port-taken cases of the process tests run against the Windows build too:
// a plain listening socket on 0.0.0.0:PORT, as any other program would hold
// it. Prints "holding PORT" once it listens and then waits until it is
// ended; exits 1 with the system's error code if it cannot listen.
// Usage: port_holder.exe PORT
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: port_holder PORT\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = ::htonl(INADDR_ANY);
  if (s == INVALID_SOCKET ||
      ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, SOMAXCONN) != 0) {
    std::fprintf(stderr, "port_holder: cannot listen on %d: error %d\n", port, ::WSAGetLastError());
    return 1;
  }
  std::printf("holding %d\n", port);
  std::fflush(stdout);
  ::Sleep(INFINITE);
}
