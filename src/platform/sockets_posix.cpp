/*
 * Sockets need no start-up on POSIX, so the call does nothing.
 */
#include "platform/sockets.hpp"

namespace orvalin::platform {
void init_sockets() {}
}  // namespace orvalin::platform
