// The certificate authorities a TLS client trusts: the system's own store. OpenSSL finds it by
// itself where the system keeps it as files (Linux, macOS with OpenSSL's default paths); on Windows
// the authorities live in the system certificate store, which OpenSSL does not read, so they are
// copied into the context.
#pragma once
#include <boost/asio/ssl/context.hpp>

namespace orvalin::net {

// Adds the system's trusted authorities to `ctx`. With none found every peer fails verification.
void add_system_roots(boost::asio::ssl::context& ctx);

}  // namespace orvalin::net
