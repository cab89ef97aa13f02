// A transport file whose includes all point down or stay in its own layer,
// in every form: the layer check must let each of them through.
#include "spaced_up.hpp"
#include "../codec/relative_up.hpp"
#include <zmtp/log/console.hpp>
#	include	"zmtp/platform/pages.hpp"
#include <asio.hpp>
