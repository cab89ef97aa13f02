// The two socket patterns the layer offers.
#pragma once

#include <memory>
#include <string>

#include "zmtp/endpoints/endpoint.hpp"

namespace zmtp {

std::shared_ptr<Endpoint> make_sub_endpoint(EventLoop& loop, std::string identity);
std::shared_ptr<Endpoint> make_pub_endpoint(EventLoop& loop, std::string identity);

}  // namespace zmtp
