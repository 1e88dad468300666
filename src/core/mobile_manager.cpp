#include "core/mobile_manager.hpp"

#include "base/json_text.hpp"
#include "base/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace orvalin::core {

bool MobilePage::enqueue(std::shared_ptr<const std::string> text, MobileConnectionManager& manager) {
  if (dead_) return false;
  if (queue_.size() + 1 > MAX_QUEUED_EVENTS || queued_bytes_ + text->size() > MAX_QUEUED_BYTES) {
    log::warning("⚠️ Page stopped reading (" + std::to_string(queue_.size()) +
                 " events queued); dropping it");
    drop();
    return false;
  }
  queued_bytes_ += text->size();
  queue_.push_back(std::move(text));
  if (!writing_) {
    writing_ = true;
    write_front(manager);
  }
  return true;
}

void MobilePage::drop() {
  dead_ = true;
  queue_.clear();
  queued_bytes_ = 0;
  boost::system::error_code ec;
  beast::get_lowest_layer(ws).socket().close(ec);
}

bool MobilePage::from_loopback() const {
  boost::system::error_code ec;
  const auto peer = beast::get_lowest_layer(ws).socket().remote_endpoint(ec);
  if (ec) return false;
  const auto addr = peer.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

void MobileConnectionManager::drop_if(const std::function<bool(const MobilePage&)>& pred) {
  for (const auto& page : std::vector<PagePtr>(clients_)) {
    if (pred(*page)) page->drop();
  }
}

// Started from enqueue itself, the write leaves at once when the socket has room (no hop through
// the event loop first), so one event reaches a hundred pages within one pass over them.
void MobilePage::write_front(MobileConnectionManager& manager) {
  auto text = queue_.front();  // the handler keeps the bytes alive even if the page is dropped meanwhile
  ws.text(true);
  ws.async_write(asio::buffer(*text), [self = shared_from_this(), text, &manager](boost::system::error_code ec, std::size_t) {
    self->written(ec, manager);
  });
}

void MobilePage::written(boost::system::error_code ec, MobileConnectionManager& manager) {
  if (dead_) {
    writing_ = false;
    return;
  }
  queued_bytes_ -= queue_.front()->size();
  queue_.pop_front();
  if (ec) {
    dead_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    writing_ = false;
    manager.disconnect(shared_from_this());
    return;
  }
  if (queue_.empty()) writing_ = false;
  else write_front(manager);
}

void MobileConnectionManager::added(const PagePtr& page) {
  clients_.push_back(page);
  log::info("📱 手机端已连接 (在线: " + std::to_string(clients_.size()) + ")");
}

void MobileConnectionManager::disconnect(const PagePtr& page) {
  auto it = std::find(clients_.begin(), clients_.end(), page);
  if (it != clients_.end()) clients_.erase(it);
  log::info("📱 手机端已断开 (剩余: " + std::to_string(clients_.size()) + ")");
}

void MobileConnectionManager::broadcast(const boost::json::value& message) {
  if (clients_.empty()) return;
  auto text = std::make_shared<const std::string>(json_text::dumps(message));
  // Snapshot: a page dropped during the walk changes `clients_` but not this copy.
  std::vector<PagePtr> dropped;
  for (const auto& page : std::vector<PagePtr>(clients_)) {
    if (!page->enqueue(text, *this)) dropped.push_back(page);
  }
  for (const auto& page : dropped) disconnect(page);
}

bool MobileConnectionManager::send_to(const PagePtr& page, std::string text) {
  return page->enqueue(std::make_shared<const std::string>(std::move(text)), *this);
}

asio::awaitable<void> MobileConnectionManager::close_all() {
  for (const auto& page : std::vector<PagePtr>(clients_)) {
    if (page->dead()) continue;
    beast::get_lowest_layer(page->ws).expires_after(std::chrono::seconds(1));
    co_await page->ws.async_close(beast::websocket::close_code::going_away,
                                  asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace orvalin::core
