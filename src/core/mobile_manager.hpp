// MobileConnectionManager: the set of open /ws/mobile page sockets and the fan-out to them.
//
// A broadcast serialises its event once, frames it once (frames from the service are not masked,
// so every page gets the same bytes) and appends the frame to each page's own send queue; a page
// writes what it has queued at once while its socket takes it, so a slow or vanished page never
// holds up the others or the producer. Each page receives one producer's events in the order
// produced. A page whose queue grows past MAX_QUEUED_EVENTS or MAX_QUEUED_BYTES has stopped
// reading and is dropped.
//
// Threading. The manager's operations (adopt, connect, disconnect, broadcast, send_to, count,
// close_all) are called on the service's event loop only, and the set of pages lives there
// without a lock. The sending itself does not: one event loop reaches about one core's worth of
// the kernel's send path, so page sockets are spread over a few writer lanes (a thread with an
// io_context of its own each, as many as the cores leave beside the service's loop, at most
// MAX_PAGE_LANES, started with the first page). A page belongs to one lane for its whole life,
// and everything that touches its socket or its queue (handshake, reads, writes, close) runs on
// that lane's thread; so a page keeps its order and needs no lock either. The loop hands events
// to a lane through the lane's inbox (the frame with the lane's list of pages); a lane that is
// busy finds several events there at once and gives each page all of them in one write. A lane
// tells the loop that a page is gone by posting `disconnect` back, once per page.
// On Windows a socket cannot change event loops (net/socket_handover.hpp), so there is one lane,
// and it is the service's loop itself: the sending stays on one core, as it was before lanes.
//
// Past the opening handshake (Beast's) a page socket speaks the few frames a listening page
// needs on its own: text frames out; pings answered, a close answered and ended, anything else a
// page sends read and dropped (a message past MAX_PAGE_MESSAGE_BYTES or a broken frame ends the
// socket with a close frame saying why). A page that is silent for the idle time is pinged at
// half of it and dropped when it runs out.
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
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
// Frames given to the kernel in one write at most (a page that fell behind catches up in few
// writes; the rest follows in the next).
inline constexpr std::size_t MAX_FRAMES_PER_WRITE = 64;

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
  using Frame = std::shared_ptr<const std::string>;  // one whole frame, header included

  MobilePage(asio::ip::tcp::socket socket, PageLane& lane, std::size_t lane_index,
             std::weak_ptr<ManagerLink> link);

  Executor executor() const { return executor_; }
  std::size_t lane_index() const { return lane_index_; }

 private:
  friend class MobileConnectionManager;
  friend struct PageLane;
  using Handshake = beast::websocket::stream<beast::basic_stream<asio::ip::tcp, Executor>>;

  // All of these run on the page's lane.
  template <class Request>
  asio::awaitable<bool> accept(const Request& req);
  void opened();
  asio::awaitable<void> close_going_away();
  // Queues a frame without writing yet; false when the page is closing or was dropped.
  bool push(const Frame& frame);
  // Writes what is queued while the socket takes it, then waits until it takes more.
  void flush();
  void read_next();
  void received(std::size_t n);
  // Sends a closing handshake with `code` (nothing more is queued after it) and ends the socket
  // once it is written.
  void send_close(std::uint16_t code);
  // Once per idle half: pings a silent page, drops one that stayed silent after the ping.
  void idle_check();
  // Marks the page dead and tells the loop, at most once.
  void gone();
  // Whether what the page sends still matters: while it is open, and while our closing handshake
  // waits for its answer.
  bool listening() const { return socket_ && (!dead_ || close_wait_ != nullptr); }
  // Closes the socket without a handshake (a page that stopped reading).
  void drop();
  // Whether the page's peer is on this computer (on the page's lane).
  bool from_loopback() const;
  // Closes the socket and lets it go before the lane itself ends.
  void teardown();

  // What a page sends, taken apart frame by frame (only its length, type and, for control
  // frames, the payload matter).
  struct Reader {
    std::array<unsigned char, 14> head{};
    std::size_t head_have = 0;
    std::uint64_t left = 0;          // payload bytes of the current frame still to come
    std::uint64_t message_bytes = 0; // of the data message under way
    bool in_message = false;
    bool in_payload = false;
    unsigned opcode = 0;
    std::array<unsigned char, 4> mask{};
    std::string control;             // a control frame's payload, unmasked
  };

  const Executor executor_;
  const std::size_t lane_index_;
  const std::weak_ptr<ManagerLink> link_;
  std::optional<Handshake> handshake_;  // until the opening handshake is done
  std::optional<net::LaneSocket> socket_;
  std::array<unsigned char, 4096> in_{};
  Reader reader_;
  std::deque<Frame> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t front_sent_ = 0;  // bytes of the queue's first frame already written
  std::vector<asio::const_buffer> gather_;
  bool waiting_ = false;        // for the socket to take more
  bool touched_ = false;        // queued to by the lane's current pass over its inbox
  bool open_ = false;           // taking events
  bool closing_ = false;        // a close frame is queued: end the socket once it is written
  bool heard_ = true;           // bytes came in since the last idle check
  bool pinged_ = false;
  bool dead_ = false;
  asio::steady_timer* close_wait_ = nullptr;  // close_going_away's wait for the page's answer
};

class MobileConnectionManager {
 public:
  using PagePtr = std::shared_ptr<MobilePage>;

  // `loop` is the service's event loop; `lanes` 0 means page_lanes_for(the cores this process may
  // use). A page that sends nothing for `idle_timeout` (pinged at half of it) is dropped.
  explicit MobileConnectionManager(asio::any_io_executor loop, std::size_t lanes = 0,
                                   std::chrono::milliseconds idle_timeout = net::PAGE_SOCKET_IDLE_TIMEOUT);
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
  std::chrono::milliseconds idle_timeout_;
  std::shared_ptr<ManagerLink> link_;
  std::vector<std::unique_ptr<PageLane>> lanes_;  // started with the first page
  std::vector<PagePtr> clients_;  // oldest connection first
  std::vector<std::shared_ptr<const std::vector<PagePtr>>> by_lane_;
};

template <class Request>
asio::awaitable<bool> MobilePage::accept(const Request& req) {
  namespace websocket = beast::websocket;
  if (!handshake_) co_return false;
  handshake_->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  beast::get_lowest_layer(*handshake_).expires_never();
  auto [ec] = co_await handshake_->async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec || !handshake_) co_return false;
  opened();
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
