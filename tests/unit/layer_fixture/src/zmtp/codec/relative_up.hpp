// A codec header that reaches up into transport by a path relative to its
// own folder: the layer check must refuse it.
#pragma once

#include "frame.hpp"
#include "../transport/connection.hpp"
