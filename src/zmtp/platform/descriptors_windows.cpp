// Windows has no per-process limit on open sockets to raise: a process
// holds as many as its memory allows.
#include "zmtp/platform/descriptors.hpp"

namespace zmtp::platform {

void raise_descriptor_limit() {}

}  // namespace zmtp::platform
