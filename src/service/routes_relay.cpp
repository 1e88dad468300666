// Text and screenshot relays (being written).
#include "service/service.hpp"

namespace orvalin::service {
void register_relay_routes(net::Router&, Service&) {}
}  // namespace orvalin::service
