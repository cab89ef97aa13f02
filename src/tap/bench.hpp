// `quorvel-tap bench`: an operator's end-to-end measurement of a running
// bridge with a bounded, paced test stream of its own.
#pragma once

#include "tap/options.hpp"

namespace tap {

int run_bench(const Options& options);

}  // namespace tap
