// How many CPUs this process may run on: what a large fan-out can spread
// its writes over (transport/writer_threads.hpp).
#pragma once

#include <cstddef>

namespace zmtp::platform {

// The CPUs in the process's affinity mask (`taskset`, a container's CPU
// set, a job object), at least 1.
std::size_t usable_cpus() noexcept;

}  // namespace zmtp::platform
