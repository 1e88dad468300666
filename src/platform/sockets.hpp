// The socket library, made ready once per process before the first socket exists. Windows needs
// Winsock started (WSAStartup) before any socket call, including the host-name and address
// look-ups that do not go through an io_context; elsewhere there is nothing to do. Any thread;
// later calls return at once. A failure is left to the first socket call, which then reports it.
#pragma once

namespace orvalin::platform {
void init_sockets();
}  // namespace orvalin::platform
