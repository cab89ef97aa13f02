// Preloaded into the bridge to make the system's random source fail, as it
// can on a broken or sandboxed system: every getrandom call fails with EIO.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

extern "C" ssize_t getrandom(void*, size_t, unsigned int) {
  errno = EIO;
  return -1;
}
