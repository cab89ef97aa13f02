// Usable CPUs on Windows: the process's affinity mask (of its processor
// group).
#include <windows.h>

#include <bit>

#include "zmtp/platform/cpus.hpp"

namespace zmtp::platform {

std::size_t usable_cpus() noexcept {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<std::size_t>(std::popcount(static_cast<unsigned long long>(process)));
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

}  // namespace zmtp::platform
