// Meeting buffer and answer stream (being written).
#include "service/service.hpp"

namespace orvalin::service {
void register_meeting_routes(net::Router&, Service&) {}
}  // namespace orvalin::service
