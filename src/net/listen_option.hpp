// The address option of every listening socket of the program, shared by the port probe so that
// the probe's "free" means "the server could bind it now".
//
// POSIX: SO_REUSEADDR. Connections left in TIME_WAIT (the health probes of a takeover that just
// happened) do not block a new listener, while a live listener still does.
// Windows: SO_EXCLUSIVEADDRUSE. There SO_REUSEADDR would let a second socket bind a port that a
// live listener holds, so an earlier instance would look absent and two servers would share the
// port; the exclusive option refuses any such bind (TIME_WAIT does not block a bind there).
#pragma once
#include <boost/asio/ip/tcp.hpp>

namespace orvalin::net {

// On an open, not yet bound acceptor; a failure is reported in `ec`.
void set_listen_address_option(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

}  // namespace orvalin::net
