// Preloaded into the bridge by the start-up tests: records the port of every
// TCP bind the process attempts, in order, to the file named by
// QUORVEL_BIND_LOG, then binds as usual. It shows which ports a bridge that
// failed at start-up tried to take, which nothing outside the process can see
// once it has exited.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" int bind(int fd, const sockaddr* addr, socklen_t len) {
  using BindFn = int (*)(int, const sockaddr*, socklen_t);
  static BindFn next = reinterpret_cast<BindFn>(dlsym(RTLD_NEXT, "bind"));

  int port = -1;
  if (addr != nullptr && addr->sa_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  } else if (addr != nullptr && addr->sa_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  }
  const char* path = std::getenv("QUORVEL_BIND_LOG");
  if (port >= 0 && path != nullptr) {
    int log = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log >= 0) {
      char line[16];
      int n = std::snprintf(line, sizeof line, "%d\n", port);
      (void)!write(log, line, static_cast<size_t>(n));
      close(log);
    }
  }
  return next(fd, addr, len);
}
