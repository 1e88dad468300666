// MobileConnectionManager: the set of open /ws/mobile page sockets and the fan-out to them.
//
// A broadcast serialises its event once and appends the text to each page's own send queue; each
// page has one write in flight at a time, so a slow or vanished page never holds up the others or
// the producer. Each page receives one producer's events in the order produced. A page whose queue
// grows past MAX_QUEUED_EVENTS or MAX_QUEUED_BYTES has stopped reading and is dropped.
//
// Threading. The manager's operations (adopt, connect, disconnect, broadcast, send_to, count,
// close_all) are called on the service's event loop only, and the set of pages lives there
// without a lock. The sending itself does not: one event loop reaches about one core's worth of
// the kernel's send path, so page sockets are spread over a few writer lanes (a thread with an
// io_context of its own each, as many as the cores leave beside the service's loop, at most
// MAX_PAGE_LANES, started with the first page). A page belongs to one lane for its whole life,
// and everything that touches its socket or its queue (handshake, reads, writes, close) runs on
// that lane's thread; so a page keeps its order and needs no lock either. The loop hands an event
// to a lane by posting the text with the lane's list of pages (one post per lane, not per page);
// a lane tells the loop that a page is gone by posting `disconnect` back, once per page.
// On Windows a socket cannot change event loops (net/socket_handover.hpp), so there is one lane,
// and it is the service's loop itself: the sending stays on one core, as it was before lanes.
#pragma once
#include "base/names.hpp"
#include "net/server_limits.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "net/socket_handover.hpp"

namespace orvalin::core {

inline constexpr std::size_t MAX_QUEUED_EVENTS = 1000;
inline constexpr std::size_t MAX_QUEUED_BYTES = 8u * 1024 * 1024;
// Pages only listen; what they send is read and dropped, and bounded.
inline constexpr std::size_t MAX_PAGE_MESSAGE_BYTES = 64 * 1024;
// Writer lanes at most: past four, a hundred pages gain nothing measurable and the threads cost
// memory and wake-ups.
inline constexpr std::size_t MAX_PAGE_LANES = 4;

// The lanes a machine with `cores` cores gets: one core stays for the service's own loop.
std::size_t page_lanes_for(unsigned cores);

class MobileConnectionManager;
struct PageLane;
struct ManagerLink;

// One page socket with its send queue, living on one writer lane. Owned jointly by the manager,
// the lane's pending operations and whoever holds the page; only its lane touches the socket.
class MobilePage : public std::enable_shared_from_this<MobilePage> {
 public:
  using Executor = net::LaneExecutor;
  using Socket = beast::websocket::stream<beast::basic_stream<asio::ip::tcp, Executor>>;

  MobilePage(asio::ip::tcp::socket socket, PageLane& lane, std::size_t lane_index,
             std::weak_ptr<ManagerLink> link);

  Executor executor() const { return executor_; }
  std::size_t lane_index() const { return lane_index_; }

 private:
  friend class MobileConnectionManager;
  friend struct PageLane;

  // All of these run on the page's lane.
  template <class Request>
  asio::awaitable<bool> accept(const Request& req);
  asio::awaitable<void> close_going_away();
  void enqueue(const std::shared_ptr<const std::string>& text);
  void read_next();
  void write_front();
  void written(boost::system::error_code ec);
  // Marks the page dead and tells the loop, at most once.
  void gone();
  // Closes the socket without a handshake (a page that stopped reading).
  void drop();
  // Whether the page's peer is on this computer (on the page's lane).
  bool from_loopback() const;
  // Closes the socket and lets it go before the lane itself ends.
  void teardown();

  const Executor executor_;
  const std::size_t lane_index_;
  const std::weak_ptr<ManagerLink> link_;
  std::optional<Socket> ws_;
  beast::flat_buffer in_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool dead_ = false;
};

class MobileConnectionManager {
 public:
  using PagePtr = std::shared_ptr<MobilePage>;

  // `loop` is the service's event loop; `lanes` 0 means page_lanes_for(the cores this process may use).
  explicit MobileConnectionManager(asio::any_io_executor loop, std::size_t lanes = 0);
  ~MobileConnectionManager();
  MobileConnectionManager(const MobileConnectionManager&) = delete;
  MobileConnectionManager& operator=(const MobileConnectionManager&) = delete;

  // Takes over an accepted connection and places it on the lane with the fewest pages. Null when
  // the socket could not be moved (it is then closed).
  PagePtr adopt(beast::tcp_stream stream);

  // Completes the opening handshake, adds the page and logs the new count. False if the
  // handshake failed (the page is then not added).
  template <class Request>
  asio::awaitable<bool> connect(PagePtr page, const Request& req);

  // Removes the page if present and logs the count left (also when it was not present).
  void disconnect(const PagePtr& page);

  // Sends one event to every page. Non-ASCII text goes out as plain UTF-8.
  void broadcast(const boost::json::value& message);

  // Sends already-serialised text to one page (the greeting and the replayed session_info); it
  // follows everything sent to that page before.
  void send_to(const PagePtr& page, std::string text);

  std::size_t count() const { return clients_.size(); }
  std::size_t lanes() const { return lane_count_; }

  // Drops (without a handshake) every page whose peer is not on this computer: phones lose their
  // live view ("forget paired phones"); each page's lane closes its socket.
  void drop_remote_pages();

  // Sends a closing handshake to every page (service shut-down).
  asio::awaitable<void> close_all();

 private:
  void added(const PagePtr& page);
  void start_lanes();
  // Rebuilds the lanes' page lists that broadcasts hand over (after the set changed).
  void regroup();

  asio::any_io_executor loop_;
  std::size_t lane_count_;
  std::shared_ptr<ManagerLink> link_;
  std::vector<std::unique_ptr<PageLane>> lanes_;  // started with the first page
  std::vector<PagePtr> clients_;  // oldest connection first
  std::vector<std::shared_ptr<const std::vector<PagePtr>>> by_lane_;
};

template <class Request>
asio::awaitable<bool> MobilePage::accept(const Request& req) {
  namespace websocket = beast::websocket;
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = net::PAGE_SOCKET_IDLE_TIMEOUT;  // pinged at half of it, closed when it runs out
  timeouts.keep_alive_pings = true;
  if (!ws_) co_return false;
  ws_->set_option(timeouts);
  ws_->read_message_max(MAX_PAGE_MESSAGE_BYTES);
  beast::get_lowest_layer(*ws_).expires_never();
  auto [ec] = co_await ws_->async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec || !ws_) co_return false;
  read_next();
  co_return true;
}

template <class Request>
asio::awaitable<bool> MobileConnectionManager::connect(PagePtr page, const Request& req) {
  // The handshake runs on the page's lane; this coroutine resumes on the loop.
  const bool opened = co_await asio::co_spawn(page->executor(), page->accept(req), asio::use_awaitable);
  if (!opened) co_return false;
  added(page);
  co_return true;
}

}  // namespace orvalin::core
