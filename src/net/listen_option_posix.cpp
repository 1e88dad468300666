/*
 * Sets the POSIX address option through Asio, which overwrites `ec` either way.
 */
#include "net/listen_option.hpp"

namespace orvalin::net {

void set_listen_address_option(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

}  // namespace orvalin::net
