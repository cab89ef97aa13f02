// A codec header that reaches up into transport: the layer check must refuse it.
#pragma once

#include "zmtp/transport/connection.hpp"
