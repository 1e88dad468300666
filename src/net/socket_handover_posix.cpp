/*
 * Moves a connected socket between event loops by passing on its descriptor.
 */
#include "net/socket_handover.hpp"

#include <unistd.h>

namespace orvalin::net {

LaneExecutor lane_executor(boost::asio::io_context& own, const boost::asio::any_io_executor&) {
  return own.get_executor();
}

boost::system::error_code hand_over_socket(boost::asio::ip::tcp::socket& from, LaneSocket& to) {
  boost::system::error_code ec;
  // Read before the release, after which `from` has no descriptor to ask.
  const auto protocol = from.local_endpoint(ec).protocol();
  if (ec) {
    from.close();
    return ec;
  }
  const auto fd = from.release(ec);
  if (ec) {
    from.close();
    return ec;
  }
  to.assign(protocol, fd, ec);
  // After a failed assign neither socket object owns the descriptor.
  if (ec) ::close(fd);
  return ec;
}

}  // namespace orvalin::net
