// A transport header that reaches up into the endpoints with spaces around
// its `#`, and with a comment and a continued line: the layer check must
// refuse both.
  #  include "zmtp/endpoints/endpoint.hpp"
# /* the PUB side */ include \
    <zmtp/endpoints/pub_endpoint.hpp>
