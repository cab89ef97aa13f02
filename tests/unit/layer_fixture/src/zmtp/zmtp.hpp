// The fixture's public face: what it includes, the programs may name too.
#pragma once

#include "zmtp/codec/message.hpp"
