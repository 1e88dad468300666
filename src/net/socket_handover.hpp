// Moves a connected TCP socket from one event loop to another (the page fan-out's writer lanes
// each run an io_context of their own).
//
// POSIX: the descriptor is released from the first loop and assigned to the second.
// Windows: a socket stays bound to the completion port of the loop it was first used on, and
// releasing it from there needs a call that older systems and Wine lack. So the connection is
// duplicated into a fresh handle, bound to no port yet, which the second loop takes; the first
// handle is then closed (the connection lives on in the duplicate).
//
// Call it from the thread of `from`'s loop, with no operation pending on `from`. On success
// `from` is closed and `to` holds the connection; on failure the connection is closed and the
// reason is returned.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace orvalin::net {

using LaneSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

boost::system::error_code hand_over_socket(boost::asio::ip::tcp::socket& from, LaneSocket& to);

}  // namespace orvalin::net
