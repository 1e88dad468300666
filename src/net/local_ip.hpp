// The computer's LAN IPv4 address, as the phone would reach it.
#pragma once
#include <string>

namespace orvalin::net {
// Connects a UDP socket to 8.8.8.8:80 (no datagram is sent; the connect only picks the outgoing
// interface) and reads its local address. Any failure gives "127.0.0.1".
std::string get_local_ip();
}  // namespace orvalin::net
