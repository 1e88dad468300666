#include "net/socket_handover.hpp"

#include <winsock2.h>

namespace orvalin::net {

boost::system::error_code hand_over_socket(boost::asio::ip::tcp::socket& from, LaneSocket& to) {
  boost::system::error_code ec;
  const auto protocol = from.local_endpoint(ec).protocol();
  if (ec) {
    from.close();
    return ec;
  }
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(from.native_handle(), ::GetCurrentProcessId(), &info) != 0) {
    ec.assign(::WSAGetLastError(), boost::system::system_category());
    from.close();
    return ec;
  }
  const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                   WSA_FLAG_OVERLAPPED);
  if (copy == INVALID_SOCKET) {
    ec.assign(::WSAGetLastError(), boost::system::system_category());
    from.close();
    return ec;
  }
  from.close();  // the connection stays open through the copy
  to.assign(protocol, copy, ec);
  if (ec) ::closesocket(copy);
  return ec;
}

}  // namespace orvalin::net
