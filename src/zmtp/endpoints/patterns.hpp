// The two socket patterns the layer offers.
#pragma once

#include <memory>
#include <string>

#include "zmtp/endpoints/back_pressure.hpp"
#include "zmtp/endpoints/endpoint.hpp"

namespace zmtp {

// Every endpoint on one loop shares one back-pressure.
std::shared_ptr<Endpoint> make_sub_endpoint(EventLoop& loop, BackPressure& pressure,
                                            std::string identity);
std::shared_ptr<Endpoint> make_pub_endpoint(EventLoop& loop, BackPressure& pressure,
                                            std::string identity);

}  // namespace zmtp
