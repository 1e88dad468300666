#include "net/local_ip.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace orvalin::net {

std::string get_local_ip() {
  // Connecting a datagram socket sends nothing; it only makes the system pick the outgoing
  // interface, whose address is then the socket's own.
  namespace asio = boost::asio;
  asio::io_context ioc{1};
  asio::ip::udp::socket socket(ioc);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (ec) return "127.0.0.1";
  socket.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4("8.8.8.8"), 80), ec);
  if (ec) return "127.0.0.1";
  const auto local = socket.local_endpoint(ec);
  if (ec || !local.address().is_v4()) return "127.0.0.1";
  return local.address().to_string();
}

}  // namespace orvalin::net
