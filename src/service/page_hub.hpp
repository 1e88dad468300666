// PageHub: what every page shares. The page sockets (/ws/mobile) with their fan-out, the count of
// pages open or still opening, and the answer server's last "session_info", which each page
// that joins later is shown first. Routes, the answer-server link and the voice assistant send
// their events through it; what the history keeps of them goes to the history on the way.
//
// Threading: the service's event loop only. The sending itself runs on the fan-out's writer
// lanes (core/mobile_manager.hpp).
#pragma once
#include "base/names.hpp"
#include "core/mobile_manager.hpp"
#include "net/http_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>

namespace orvalin::service {

class HistoryRecorder;

// Page sockets open or opening at once; one more is answered 503. Room for a hundred pages (a
// large meeting room of phones and desktop tabs) with headroom.
inline constexpr std::size_t MAX_PAGE_CONNECTIONS = 128;

class PageHub {
 public:
  using Page = core::MobileConnectionManager::PagePtr;

  PageHub(asio::any_io_executor loop, HistoryRecorder& history);
  PageHub(const PageHub&) = delete;
  PageHub& operator=(const PageHub&) = delete;

  // True when one more page would pass MAX_PAGE_CONNECTIONS (counting those still opening).
  bool full() const;
  // Takes over the connection of a page socket's upgrade and completes the opening handshake;
  // null when that failed. Then `greet` the page before the coroutine next yields.
  asio::awaitable<Page> join(net::Exchange& ex);
  // What a page that joined sees before anything else: the "system_status" greeting (the page
  // count in "mobile_clients", then the members of `status`), the session being run (the last
  // "session_info"), then `state`.
  void greet(const Page& page, const json::object& status, const json::object& state);

  // An event to every page (plain UTF-8), and to the history.
  void send(const json::value& event);
  // An event to every page only: the history keeps what it stands for in its own way (a meeting
  // answer's pieces, a lost link's cut-off).
  void show(const json::value& event);
  // A message of the answer server, sent as `send` does; its "session_info" is kept for the
  // pages that join later, until a "session_ended".
  void server_message(const json::object& message);

  std::size_t count() const { return pages_.count(); }
  // Phones lose their live view; this computer's own pages stay.
  void drop_remote_pages() { pages_.drop_remote_pages(); }
  // A closing handshake to every page (shut-down).
  asio::awaitable<void> close_all();

 private:
  core::MobileConnectionManager pages_;
  HistoryRecorder& history_;
  std::size_t opening_ = 0;
  std::optional<json::object> session_info_;
};

}  // namespace orvalin::service
