/*
 * Builds the shared TLS client context on first use, even when several threads ask at once.
 */
#include "net/tls_context.hpp"

#include "net/tls_roots.hpp"

#include <mutex>

namespace orvalin::net {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> default_tls_context() {
  static std::once_flag once;
  static std::shared_ptr<ssl::context> ctx;
  std::call_once(once, [] {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    c->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    add_system_roots(*c);  // without any every peer fails verification, safely
    c->set_verify_mode(ssl::verify_peer);
    // Published last: if a step above throws, `call_once` stays unfinished and the next caller
    // tries again.
    ctx = std::move(c);
  });
  return ctx;
}

}  // namespace orvalin::net
