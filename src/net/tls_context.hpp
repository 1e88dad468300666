// The TLS client context every outgoing connection shares. Loading the CA store costs tens of
// milliseconds, so it is done once per process, and only when a TLS connection is first wanted.
#pragma once
#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace orvalin::net {

// TLS 1.2 or later, peer verification against the system's CA store.
std::shared_ptr<boost::asio::ssl::context> default_tls_context();

}  // namespace orvalin::net
