// Hands a connected TCP socket to the event loop that is to serve it (the page fan-out's writer
// lanes each run an io_context of their own).
//
// POSIX: the descriptor is released from the accepting loop and assigned to the lane's loop.
// Windows: a socket stays bound to the completion port of the loop it was first used on, and
// moving it needs a call that older systems and Wine lack. So there sockets never change loops:
// `SOCKETS_CHANGE_LOOPS` is false, a lane's executor is the accepting loop's, and the hand-over
// is a plain move.
//
// Call it from the thread of `from`'s loop, with no operation pending on `from`. On success
// `from` is empty and `to` holds the connection; on failure the connection is closed and the
// reason is returned.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace orvalin::net {

#ifdef _WIN32
inline constexpr bool SOCKETS_CHANGE_LOOPS = false;
using LaneExecutor = boost::asio::any_io_executor;
#else
inline constexpr bool SOCKETS_CHANGE_LOOPS = true;
using LaneExecutor = boost::asio::io_context::executor_type;
#endif
using LaneSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, LaneExecutor>;

// The executor a lane serves its sockets on: `own`'s (the lane's io_context) where sockets can
// change loops, else `loop`, the accepting loop's.
LaneExecutor lane_executor(boost::asio::io_context& own, const boost::asio::any_io_executor& loop);

boost::system::error_code hand_over_socket(boost::asio::ip::tcp::socket& from, LaneSocket& to);

}  // namespace orvalin::net
