#include "core/mobile_manager.hpp"

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "net/socket_handover.hpp"
#include "net/ws_frame.hpp"
#include "platform/threads.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

namespace orvalin::core {

// What a lane needs of the manager: where to post a page's end. The manager outlives its lanes'
// threads; a post that reaches the loop after the manager went finds the link expired.
struct ManagerLink {
  asio::any_io_executor loop;
  MobileConnectionManager* manager;
};

namespace {

// Frame types (the first byte's low half).
constexpr unsigned OP_CONTINUATION = 0x0, OP_TEXT = 0x1, OP_BINARY = 0x2, OP_CLOSE = 0x8, OP_PING = 0x9,
                   OP_PONG = 0xA;
// Close codes.
constexpr std::uint16_t CLOSE_GOING_AWAY = 1001, CLOSE_PROTOCOL_ERROR = 1002, CLOSE_TOO_BIG = 1009;

// A whole unmasked frame: FIN, `opcode`, the length, then the payload.
MobilePage::Frame make_frame(unsigned opcode, std::string_view payload) {
  std::string f;
  f.reserve(payload.size() + 10);
  net::append_ws_frame_head(f, opcode, payload.size(), false);
  f.append(payload);
  return std::make_shared<const std::string>(std::move(f));
}

MobilePage::Frame close_frame(std::uint16_t code) {
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return make_frame(OP_CLOSE, std::string_view(payload, 2));
}

}  // namespace

// A lane is a thread with an io_context of its own, where sockets can change loops (POSIX).
// Where they cannot (Windows), the one lane is the service's loop itself and has no thread.
struct PageLane {
  // What the loop handed over and the lane has not taken yet: a frame for a list of pages, or
  // for one page. Shared with the posts that drain it, which may outlive the lane on Windows.
  struct Delivery {
    std::shared_ptr<const std::vector<MobileConnectionManager::PagePtr>> pages;
    MobileConnectionManager::PagePtr page;
    MobilePage::Frame frame;
  };
  struct Inbox {
    std::mutex mutex;
    std::vector<Delivery> waiting;  // under the mutex
    bool posted = false;            // a drain is on its way; under the mutex
    std::vector<Delivery> taking;   // the lane's own
    std::vector<MobilePage*> touched;
  };

  PageLane(std::size_t index, asio::any_io_executor loop, std::chrono::milliseconds idle_timeout)
      : executor(net::lane_executor(ioc, loop)), idle_half(idle_timeout / 2), idle(executor) {
    arm_idle_check();  // before the thread starts, or on the loop that builds the manager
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
      stopping = true;
      idle.cancel();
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

  // From the loop: one more delivery; the lane is woken only if no drain is on its way already.
  void deliver(Delivery d) {
    {
      std::lock_guard lock(inbox->mutex);
      inbox->waiting.push_back(std::move(d));
      if (inbox->posted) return;
      inbox->posted = true;
    }
    asio::post(executor, [inbox = inbox] { drain(*inbox); });
  }

  // Everything waiting, in the order handed over; each page then writes all it got at once.
  static void drain(Inbox& inbox) {
    {
      std::lock_guard lock(inbox.mutex);
      inbox.taking.swap(inbox.waiting);
      inbox.posted = false;
    }
    auto give = [&inbox](const MobileConnectionManager::PagePtr& page, const MobilePage::Frame& frame) {
      if (page->push(frame) && !page->touched_) {
        page->touched_ = true;
        inbox.touched.push_back(page.get());
      }
    };
    for (const auto& d : inbox.taking) {
      if (d.pages) {
        for (const auto& page : *d.pages) give(page, d.frame);
      } else {
        give(d.page, d.frame);
      }
    }
    for (auto* page : inbox.touched) {
      page->touched_ = false;
      page->flush();
    }
    inbox.touched.clear();
    inbox.taking.clear();  // the pages go only after their flush
  }

  void arm_idle_check() {
    idle.expires_after(idle_half);
    // On the service's loop (Windows) a wait that already ran out may still come after the lane
    // went; the token tells.
    idle.async_wait([this, alive = std::weak_ptr<void>(token)](boost::system::error_code ec) {
      if (ec || alive.expired() || stopping) return;
      std::erase_if(pages, [](const auto& w) { return w.expired(); });
      for (const auto& weak : std::vector<std::weak_ptr<MobilePage>>(pages))
        if (auto page = weak.lock()) page->idle_check();
      arm_idle_check();
    });
  }

  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  const net::LaneExecutor executor;
  const std::chrono::milliseconds idle_half;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                             net::LaneExecutor>
      idle;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::vector<std::weak_ptr<MobilePage>> pages;  // this lane's thread only
  bool stopping = false;                         // this lane's thread only
  std::shared_ptr<void> token = std::make_shared<int>(0);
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
  handshake_.emplace(std::move(moved));
}

// The opening handshake is done: from here this page's frames are its own. (Beast's accept of an
// upgrade request already read writes the answer and reads nothing, so no byte of the page's is
// left in Beast's buffer.)
void MobilePage::opened() {
  socket_.emplace(beast::get_lowest_layer(*handshake_).release_socket());
  handshake_.reset();
  boost::system::error_code ec;
  socket_->non_blocking(true, ec);
  if (ec) {
    drop();
    return;
  }
  open_ = true;
  read_next();
}

bool MobilePage::push(const Frame& frame) {
  if (!open_ || !socket_) return false;
  if (queue_.size() + 1 > MAX_QUEUED_EVENTS || queued_bytes_ + frame->size() > MAX_QUEUED_BYTES) {
    log::warning("⚠️ Page stopped reading (" + std::to_string(queue_.size()) +
                 " events queued); dropping it");
    drop();
    return false;
  }
  queued_bytes_ += frame->size();
  queue_.push_back(frame);
  return true;
}

void MobilePage::flush() {
  if (waiting_ || !socket_) return;
  while (!queue_.empty()) {
    gather_.clear();
    gather_.push_back(asio::buffer(*queue_.front()) + front_sent_);
    for (std::size_t i = 1; i < queue_.size() && i < MAX_FRAMES_PER_WRITE; ++i) gather_.push_back(asio::buffer(*queue_[i]));
    boost::system::error_code ec;
    std::size_t n = socket_->write_some(gather_, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      drop();
      return;
    }
    while (n > 0) {
      const std::size_t rest = queue_.front()->size() - front_sent_;
      if (n < rest) {
        front_sent_ += n;
        break;
      }
      n -= rest;
      queued_bytes_ -= queue_.front()->size();
      queue_.pop_front();
      front_sent_ = 0;
    }
  }
  if (queue_.empty()) {
    // Our close frame is out: the page ends the connection in turn (close_going_away waits for
    // its answer, a second at most; otherwise the idle check ends a page that never does).
    if (closing_ && !close_wait_) {
      boost::system::error_code ec;
      socket_->shutdown(asio::socket_base::shutdown_send, ec);
    }
    return;
  }
  waiting_ = true;
  socket_->async_wait(asio::socket_base::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
    self->waiting_ = false;
    if (!self->socket_) return;
    if (ec) {
      self->drop();
      return;
    }
    self->flush();
  });
}

void MobilePage::read_next() {
  socket_->async_read_some(asio::buffer(in_), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
    if (!self->socket_) return;
    if (ec) {
      self->drop();
      return;
    }
    self->heard_ = true;
    if (self->listening()) self->received(n);
    // Past our close frame, what still comes is read and dropped until the page ends the
    // connection: closing a socket with unread bytes would reset it, and the page could lose
    // the close frame.
    if (self->socket_->is_open()) self->read_next();
  });
}

// Takes apart what came in: client frames are masked; data is dropped unread, pings answered,
// a close answered and the socket ended.
void MobilePage::received(std::size_t n) {
  Reader& r = reader_;
  const unsigned char* p = in_.data();
  const unsigned char* const end = p + n;
  while (p < end && listening()) {
    if (!r.in_payload) {
      // Gather the head: 2 bytes, the extended length, the mask key.
      r.head[r.head_have++] = *p++;
      if (r.head_have < 2) continue;
      if ((r.head[1] & 0x80) == 0) {  // a page's frames are masked, always
        send_close(CLOSE_PROTOCOL_ERROR);
        return;
      }
      const unsigned len7 = r.head[1] & 0x7F;
      const std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
      if (r.head_have < need) continue;
      const bool fin = (r.head[0] & 0x80) != 0;
      const unsigned opcode = r.head[0] & 0x0F;
      std::uint64_t len = len7;
      if (len7 >= 126) {
        len = 0;
        for (std::size_t i = 2; i < need - 4; ++i) len = (len << 8) | r.head[i];
      }
      std::copy_n(r.head.begin() + static_cast<std::ptrdiff_t>(need - 4), 4, r.mask.begin());
      r.head_have = 0;
      const bool control = opcode >= OP_CLOSE;
      const bool known = opcode == OP_CONTINUATION || opcode == OP_TEXT || opcode == OP_BINARY ||
                         opcode == OP_CLOSE || opcode == OP_PING || opcode == OP_PONG;
      if ((r.head[0] & 0x70) != 0 || !known || (control && (!fin || len > 125)) ||
          (!control && (opcode == OP_CONTINUATION) != r.in_message)) {
        send_close(CLOSE_PROTOCOL_ERROR);
        return;
      }
      if (!control) {
        r.message_bytes = (opcode == OP_CONTINUATION ? r.message_bytes : 0) + len;
        if (r.message_bytes > MAX_PAGE_MESSAGE_BYTES) {
          send_close(CLOSE_TOO_BIG);
          return;
        }
        r.in_message = !fin;
      }
      r.opcode = opcode;
      r.left = len;
      r.control.clear();
      r.in_payload = true;
    }
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(r.left, static_cast<std::uint64_t>(end - p)));
    if (r.opcode >= OP_CLOSE) {
      for (std::size_t i = 0; i < take; ++i)
        r.control.push_back(static_cast<char>(p[i] ^ r.mask[r.control.size() % 4]));
    }
    p += take;
    r.left -= take;
    if (r.left > 0) break;
    r.in_payload = false;
    if (r.opcode == OP_PING) {
      if (open_ && push(make_frame(OP_PONG, r.control))) flush();
    } else if (r.opcode == OP_CLOSE) {
      if (close_wait_) {
        // The page answered our closing handshake.
        close_wait_->cancel();
        return;
      }
      std::uint16_t code = 1000;
      if (r.control.size() >= 2)
        code = static_cast<std::uint16_t>((static_cast<unsigned char>(r.control[0]) << 8) |
                                          static_cast<unsigned char>(r.control[1]));
      send_close(code);
      return;
    }
  }
}

void MobilePage::send_close(std::uint16_t code) {
  if (!socket_ || closing_) return;
  // What is not yet on its way goes unsent; a frame half written is finished first.
  while (queue_.size() > (front_sent_ > 0 ? 1u : 0u)) {
    queued_bytes_ -= queue_.back()->size();
    queue_.pop_back();
  }
  auto f = close_frame(code);
  queued_bytes_ += f->size();
  queue_.push_back(std::move(f));
  open_ = false;
  closing_ = true;
  gone();
  flush();
}

void MobilePage::idle_check() {
  if (!socket_) return;
  if (dead_) {
    // Closing, but the page does not take our close frame: the socket goes at the next check.
    if (pinged_ && !close_wait_) drop();
    pinged_ = true;
    return;
  }
  if (heard_) {
    heard_ = false;
    pinged_ = false;
    return;
  }
  if (pinged_) {
    log::warning("⚠️ A page stayed silent past the idle time; dropping it");
    drop();
    return;
  }
  pinged_ = true;
  if (push(make_frame(OP_PING, {}))) flush();
}

void MobilePage::gone() {
  if (dead_) return;
  dead_ = true;
  if (auto link = link_.lock()) {
    asio::post(link->loop, [weak = link_, self = shared_from_this()] {
      if (auto l = weak.lock()) l->manager->disconnect(self);
    });
  }
}

void MobilePage::drop() {
  gone();
  open_ = false;
  queue_.clear();
  queued_bytes_ = 0;
  front_sent_ = 0;
  if (close_wait_) close_wait_->cancel();
  boost::system::error_code ec;
  if (socket_) socket_->close(ec);
}

bool MobilePage::from_loopback() const {
  if (!socket_) return false;
  boost::system::error_code ec;
  const auto peer = socket_->remote_endpoint(ec);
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
  open_ = false;
  queue_.clear();
  queued_bytes_ = 0;
  if (close_wait_) close_wait_->cancel();
  handshake_.reset();
  socket_.reset();
}

// The closing handshake gets a second for the page's answer, then the socket is shut.
asio::awaitable<void> MobilePage::close_going_away() {
  if (!open_ || !socket_) co_return;
  asio::steady_timer limit(executor_, std::chrono::seconds(1));
  close_wait_ = &limit;
  send_close(CLOSE_GOING_AWAY);
  co_await limit.async_wait(asio::as_tuple(asio::use_awaitable));
  close_wait_ = nullptr;
  drop();
}

MobileConnectionManager::MobileConnectionManager(asio::any_io_executor loop, std::size_t lanes,
                                                 std::chrono::milliseconds idle_timeout)
    : loop_(std::move(loop)),
      lane_count_(lanes > 0 ? lanes : page_lanes_for(platform::usable_cores())),
      idle_timeout_(idle_timeout),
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
  for (std::size_t i = 0; i < lane_count_; ++i) lanes_.push_back(std::make_unique<PageLane>(i, loop_, idle_timeout_));
}

MobileConnectionManager::PagePtr MobileConnectionManager::adopt(beast::tcp_stream stream) {
  start_lanes();
  std::vector<std::size_t> load(lane_count_, 0);
  for (const auto& page : clients_) ++load[page->lane_index()];
  const auto lane = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
  auto page = std::make_shared<MobilePage>(stream.release_socket(), *lanes_[lane], lane, link_);
  if (!page->handshake_) return nullptr;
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
  const auto frame = make_frame(OP_TEXT, json_text::dumps(message));
  // Each lane gets this moment's list of its pages: a page that joins or leaves later does not
  // change what this event reaches.
  for (std::size_t i = 0; i < lane_count_; ++i) {
    if (by_lane_[i]->empty()) continue;
    lanes_[i]->deliver({by_lane_[i], nullptr, frame});
  }
}

void MobileConnectionManager::send_to(const PagePtr& page, std::string text) {
  lanes_[page->lane_index()]->deliver({nullptr, page, make_frame(OP_TEXT, text)});
}

asio::awaitable<void> MobileConnectionManager::close_all() {
  for (const auto& page : std::vector<PagePtr>(clients_)) {
    co_await asio::co_spawn(page->executor(), page->close_going_away(), asio::use_awaitable);
  }
}

}  // namespace orvalin::core
