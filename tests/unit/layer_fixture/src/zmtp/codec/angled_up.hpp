// A codec header that reaches up into transport through the include path,
// in angle brackets: the layer check must refuse it.
#pragma once

#include <vector>
#include <zmtp/transport/connection.hpp>
