// A program that reaches past the public face, from the include path and
// by a path relative to its folder: the layer check must refuse both, and
// let the face itself through.
#include "zmtp/endpoints/endpoint.hpp"
#include "../zmtp/transport/connection.hpp"
#include "zmtp/zmtp.hpp"
#include "zmtp/codec/message.hpp"
