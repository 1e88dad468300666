#include "platform/sockets.hpp"

#include <winsock2.h>

namespace orvalin::platform {

void init_sockets() {
  // Started once and kept until the process ends (Winsock counts starts; the process exit
  // releases it).
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace orvalin::platform
