/*
 * Registers OpenSSL's default certificate file and directory with the context.
 */
#include "net/tls_roots.hpp"

namespace orvalin::net {

void add_system_roots(boost::asio::ssl::context& ctx) {
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);
}

}  // namespace orvalin::net
