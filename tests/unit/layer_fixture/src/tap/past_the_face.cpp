// A program that reaches past the public face: the layer check must refuse it.
#include "zmtp/endpoints/endpoint.hpp"
