// The descriptor limit on POSIX systems: RLIMIT_NOFILE, whose soft limit any
// process may raise up to its hard one.
#include <sys/resource.h>

#include "zmtp/platform/descriptors.hpp"

namespace zmtp::platform {

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace zmtp::platform
