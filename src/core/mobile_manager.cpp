#include "core/mobile_manager.hpp"

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "net/socket_handover.hpp"
#include "platform/threads.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <exception>
#include <thread>

namespace orvalin::core {

// What a lane needs of the manager: where to post a page's end. The manager outlives its lanes'
// threads; a post that reaches the loop after the manager went finds the link expired.
struct ManagerLink {
  asio::any_io_executor loop;
  MobileConnectionManager* manager;
};

// A lane is a thread with an io_context of its own, where sockets can change loops (POSIX).
// Where they cannot (Windows), the one lane is the service's loop itself and has no thread.
struct PageLane {
  PageLane(std::size_t index, asio::any_io_executor loop)
      : executor(net::lane_executor(ioc, loop)) {
    if constexpr (!net::SOCKETS_CHANGE_LOOPS) return;
    thread = std::thread([this, index] {
      platform::set_thread_name("page-lane-" + std::to_string(index));
      while (true) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          log::error(std::string("Page lane error: ") + e.what());
        }
      }
    });
  }
  // Lets every page of this lane go, then ends the thread once its last handler has run. On the
  // service's loop (no thread) the manager goes from that loop, so the pages go at once.
  ~PageLane() {
    auto teardown = [this] {
      for (auto& weak : pages)
        if (auto page = weak.lock()) page->teardown();
      pages.clear();
    };
    if constexpr (!net::SOCKETS_CHANGE_LOOPS) {
      teardown();
      return;
    }
    asio::post(ioc, teardown);
    work.reset();
    thread.join();
  }

  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  const net::LaneExecutor executor;
  std::vector<std::weak_ptr<MobilePage>> pages;  // this lane's thread only; for the teardown
  std::thread thread;
};

std::size_t page_lanes_for(unsigned cores) {
  if constexpr (!net::SOCKETS_CHANGE_LOOPS) return 1;
  return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, MAX_PAGE_LANES);
}

MobilePage::MobilePage(asio::ip::tcp::socket socket, PageLane& lane, std::size_t lane_index,
                       std::weak_ptr<ManagerLink> link)
    : executor_(lane.executor), lane_index_(lane_index), link_(std::move(link)) {
  net::LaneSocket moved(executor_);
  if (const auto ec = net::hand_over_socket(socket, moved)) {
    log::warning("⚠️ A page's connection could not be handed to its writer lane: " + ec.message());
    return;
  }
  ws_.emplace(std::move(moved));
}

void MobilePage::enqueue(const std::shared_ptr<const std::string>& text) {
  if (dead_ || !ws_) return;
  if (queue_.size() + 1 > MAX_QUEUED_EVENTS || queued_bytes_ + text->size() > MAX_QUEUED_BYTES) {
    log::warning("⚠️ Page stopped reading (" + std::to_string(queue_.size()) +
                 " events queued); dropping it");
    drop();
    return;
  }
  queued_bytes_ += text->size();
  queue_.push_back(text);
  if (!writing_) {
    writing_ = true;
    write_front();
  }
}

void MobilePage::read_next() {
  ws_->async_read(in_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
    if (!self->ws_) return;
    if (ec) {
      self->gone();
      return;
    }
    // A page only listens; a binary frame ends the reading (the next failed send drops the page).
    if (!self->ws_->got_text()) return;
    self->in_.clear();
    self->read_next();
  });
}

void MobilePage::gone() {
  if (dead_) return;
  dead_ = true;
  queue_.clear();
  queued_bytes_ = 0;
  if (auto link = link_.lock()) {
    asio::post(link->loop, [weak = link_, self = shared_from_this()] {
      if (auto l = weak.lock()) l->manager->disconnect(self);
    });
  }
}

void MobilePage::drop() {
  gone();
  boost::system::error_code ec;
  if (ws_) beast::get_lowest_layer(*ws_).socket().close(ec);
}

bool MobilePage::from_loopback() const {
  if (!ws_) return false;
  boost::system::error_code ec;
  const auto peer = beast::get_lowest_layer(*ws_).socket().remote_endpoint(ec);
  if (ec) return false;
  const auto addr = peer.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

void MobileConnectionManager::drop_remote_pages() {
  for (const auto& page : clients_) {
    asio::post(page->executor(), [page] {
      if (!page->from_loopback()) page->drop();
    });
  }
}

void MobilePage::teardown() {
  dead_ = true;
  queue_.clear();
  queued_bytes_ = 0;
  ws_.reset();
}

// Started from enqueue itself, the write leaves at once when the socket has room (no hop through
// the lane's loop first), so one event reaches a lane's pages within one pass over them.
void MobilePage::write_front() {
  auto text = queue_.front();  // the handler keeps the bytes alive even if the page is dropped meanwhile
  ws_->text(true);
  ws_->async_write(asio::buffer(*text), [self = shared_from_this(), text](boost::system::error_code ec, std::size_t) {
    self->written(ec);
  });
}

void MobilePage::written(boost::system::error_code ec) {
  if (dead_ || !ws_) {
    writing_ = false;
    return;
  }
  queued_bytes_ -= queue_.front()->size();
  queue_.pop_front();
  if (ec) {
    writing_ = false;
    gone();
    return;
  }
  if (queue_.empty()) writing_ = false;
  else write_front();
}

// The closing handshake gets a second, then the socket is shut. The limit is a timer of its own:
// the stream's deadline may not be moved while a read and a write are both under way on it, and
// a page being sent to at shutdown has both.
asio::awaitable<void> MobilePage::close_going_away() {
  if (dead_ || !ws_) co_return;
  asio::steady_timer limit(executor_, std::chrono::seconds(1));
  limit.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->drop();
  });
  co_await ws_->async_close(beast::websocket::close_code::going_away, asio::as_tuple(asio::use_awaitable));
  limit.cancel();
}

MobileConnectionManager::MobileConnectionManager(asio::any_io_executor loop, std::size_t lanes)
    : loop_(std::move(loop)),
      lane_count_(lanes > 0 ? lanes : page_lanes_for(platform::usable_cores())),
      link_(std::make_shared<ManagerLink>(ManagerLink{loop_, this})),
      by_lane_(lane_count_) {}

// The lanes end first (their pages let go on their own threads); a page's end that is still on
// its way to the loop then finds the link gone.
MobileConnectionManager::~MobileConnectionManager() {
  lanes_.clear();
  link_.reset();
}

void MobileConnectionManager::start_lanes() {
  if (!lanes_.empty()) return;
  for (std::size_t i = 0; i < lane_count_; ++i) lanes_.push_back(std::make_unique<PageLane>(i, loop_));
}

MobileConnectionManager::PagePtr MobileConnectionManager::adopt(beast::tcp_stream stream) {
  start_lanes();
  std::vector<std::size_t> load(lane_count_, 0);
  for (const auto& page : clients_) ++load[page->lane_index()];
  const auto lane = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
  auto page = std::make_shared<MobilePage>(stream.release_socket(), *lanes_[lane], lane, link_);
  if (!page->ws_) return nullptr;
  asio::post(lanes_[lane]->executor, [l = lanes_[lane].get(), weak = std::weak_ptr<MobilePage>(page)] {
    std::erase_if(l->pages, [](const auto& w) { return w.expired(); });
    l->pages.push_back(weak);
  });
  return page;
}

void MobileConnectionManager::added(const PagePtr& page) {
  clients_.push_back(page);
  regroup();
  log::info("📱 手机端已连接 (在线: " + std::to_string(clients_.size()) + ")");
}

void MobileConnectionManager::disconnect(const PagePtr& page) {
  auto it = std::find(clients_.begin(), clients_.end(), page);
  if (it != clients_.end()) {
    clients_.erase(it);
    regroup();
  }
  log::info("📱 手机端已断开 (剩余: " + std::to_string(clients_.size()) + ")");
}

void MobileConnectionManager::regroup() {
  std::vector<std::vector<PagePtr>> groups(lane_count_);
  for (const auto& page : clients_) groups[page->lane_index()].push_back(page);
  for (std::size_t i = 0; i < lane_count_; ++i)
    by_lane_[i] = std::make_shared<const std::vector<PagePtr>>(std::move(groups[i]));
}

void MobileConnectionManager::broadcast(const boost::json::value& message) {
  if (clients_.empty()) return;
  auto text = std::make_shared<const std::string>(json_text::dumps(message));
  // Each lane gets this moment's list of its pages: a page that joins or leaves later does not
  // change what this event reaches.
  for (std::size_t i = 0; i < lane_count_; ++i) {
    if (by_lane_[i]->empty()) continue;
    asio::post(lanes_[i]->executor, [pages = by_lane_[i], text] {
      for (const auto& page : *pages) page->enqueue(text);
    });
  }
}

void MobileConnectionManager::send_to(const PagePtr& page, std::string text) {
  asio::post(page->executor(), [page, text = std::make_shared<const std::string>(std::move(text))] {
    page->enqueue(text);
  });
}

asio::awaitable<void> MobileConnectionManager::close_all() {
  for (const auto& page : std::vector<PagePtr>(clients_)) {
    co_await asio::co_spawn(page->executor(), page->close_going_away(), asio::use_awaitable);
  }
}

}  // namespace orvalin::core
