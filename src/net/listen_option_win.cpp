/*
 * Sets the Windows address option by a direct Winsock call and turns its result into an
 * `error_code`.
 */
#include "net/listen_option.hpp"

#include <winsock2.h>

namespace orvalin::net {

void set_listen_address_option(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  const BOOL on = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0) {
    ec.assign(::WSAGetLastError(), boost::system::system_category());
  } else {
    // An error left in `ec` by an earlier call must not read as a failure here.
    ec.clear();
  }
}

}  // namespace orvalin::net
