// MobileConnectionManager: the set of open /ws/mobile page sockets and the fan-out to them.
//
// Every operation runs on the service's event loop; nothing here takes a lock.
// A broadcast serialises its event once and appends the text to each page's own send queue; each
// page has one write in flight at a time, so a slow or vanished page never holds up the others or
// the producer. Each page receives one producer's events in the order produced. A page whose queue
// grows past MAX_QUEUED_EVENTS or MAX_QUEUED_BYTES has stopped reading and is dropped.
#pragma once
#include "base/names.hpp"
#include "net/server_limits.hpp"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvalin::core {

inline constexpr std::size_t MAX_QUEUED_EVENTS = 1000;
inline constexpr std::size_t MAX_QUEUED_BYTES = 8u * 1024 * 1024;
// Pages only listen; what they send is read and dropped, and bounded.
inline constexpr std::size_t MAX_PAGE_MESSAGE_BYTES = 64 * 1024;

class MobileConnectionManager;

// One page socket with its send queue. Owned jointly by the socket's handler and the manager.
class MobilePage : public std::enable_shared_from_this<MobilePage> {
 public:
  explicit MobilePage(beast::tcp_stream stream) : ws(std::move(stream)) {}

  beast::websocket::stream<beast::tcp_stream> ws;

  // Queues a text frame; false when the page is gone or fell too far behind.
  bool enqueue(std::shared_ptr<const std::string> text, MobileConnectionManager& manager);
  bool dead() const { return dead_; }
  // Closes the socket without a handshake; the handler's read loop then ends.
  void drop();
  // Whether the page's peer is on this computer.
  bool from_loopback() const;

 private:
  void write_front(MobileConnectionManager& manager);
  void written(boost::system::error_code ec, MobileConnectionManager& manager);

  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool dead_ = false;
};

class MobileConnectionManager {
 public:
  using PagePtr = std::shared_ptr<MobilePage>;

  // Completes the opening handshake, adds the page and logs the new count. False if the
  // handshake failed (the page is then not added).
  template <class Request>
  asio::awaitable<bool> connect(PagePtr page, const Request& req);

  // Removes the page if present and logs the count left (also when it was not present).
  void disconnect(const PagePtr& page);

  // Sends one event to every page. Non-ASCII text goes out as plain UTF-8.
  void broadcast(const boost::json::value& message);

  // Sends already-serialised text to one page (the greeting and the replayed session_info).
  bool send_to(const PagePtr& page, std::string text);

  std::size_t count() const { return clients_.size(); }

  // Drops (without a handshake) every page `pred` picks; their handlers then remove them.
  void drop_if(const std::function<bool(const MobilePage&)>& pred);

  // Sends a closing handshake to every page (service shut-down).
  asio::awaitable<void> close_all();

 private:
  void added(const PagePtr& page);

  std::vector<PagePtr> clients_;  // oldest connection first
};

template <class Request>
asio::awaitable<bool> MobileConnectionManager::connect(PagePtr page, const Request& req) {
  namespace websocket = beast::websocket;
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = net::PAGE_SOCKET_IDLE_TIMEOUT;  // pinged at half of it, closed when it runs out
  timeouts.keep_alive_pings = true;
  page->ws.set_option(timeouts);
  page->ws.read_message_max(MAX_PAGE_MESSAGE_BYTES);
  beast::get_lowest_layer(page->ws).expires_never();
  auto [ec] = co_await page->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  added(page);
  co_return true;
}

}  // namespace orvalin::core
