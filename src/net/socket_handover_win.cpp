#include "net/socket_handover.hpp"

namespace orvalin::net {

LaneExecutor lane_executor(boost::asio::io_context&, const boost::asio::any_io_executor& loop) { return loop; }

// The lane's executor is the accepting loop's here (see the header), so the socket only moves
// from one object to the other.
boost::system::error_code hand_over_socket(boost::asio::ip::tcp::socket& from, LaneSocket& to) {
  to = std::move(from);
  return {};
}

}  // namespace orvalin::net
