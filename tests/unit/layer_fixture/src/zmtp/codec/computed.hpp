// A codec header whose include only the compiler could follow: the layer
// check must refuse it.
#pragma once

#define ZMTP_CONNECTION "zmtp/transport/connection.hpp"
#include ZMTP_CONNECTION
