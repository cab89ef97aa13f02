// Usable CPUs on POSIX systems: the affinity mask where the system has one
// (Linux), else the CPUs online.
#include <sched.h>
#include <unistd.h>

#include "zmtp/platform/cpus.hpp"

namespace zmtp::platform {

std::size_t usable_cpus() noexcept {
#if defined(CPU_COUNT)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
#endif
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

}  // namespace zmtp::platform
