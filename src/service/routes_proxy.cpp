// Pass-through of every other "/api/..." call (being written).
#include "service/service.hpp"

namespace orvalin::service {
void register_proxy_routes(net::Router&, Service&) {}
}  // namespace orvalin::service
