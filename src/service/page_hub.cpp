/*
 * Fans events out to the open pages and hands object events on to the history. A page comes in
 * through join, which counts it as opening while its handshake is awaited, and greet then queues
 * its first messages. The last session_info is kept between calls so that greet can replay it to
 * later pages.
 */
#include "service/page_hub.hpp"
#include "base/json_text.hpp"
#include "service/history_recorder.hpp"

namespace orvalin::service {

PageHub::PageHub(asio::any_io_executor loop, HistoryRecorder& history) : pages_(std::move(loop)), history_(history) {}

bool PageHub::full() const { return pages_.count() + opening_ >= MAX_PAGE_CONNECTIONS; }

asio::awaitable<PageHub::Page> PageHub::join(net::Exchange& ex) {
  auto page = pages_.adopt(std::move(ex.stream));
  // Set before the null check: the stream has been moved out even when no page came of it.
  ex.taken_over = true;
  if (!page) co_return nullptr;
  // Other joins can run during the await below, and full() must see this one.
  ++opening_;
  const bool opened = co_await pages_.connect(page, ex.req);
  --opening_;
  co_return opened ? page : nullptr;
}

void PageHub::greet(const Page& page, const json::object& fields, const json::object& state) {
  // From here the page's lane reads and drops what the page sends and tells the manager when it
  // goes away.
  json::object status{{"type", "system_status"}, {"mobile_clients", pages_.count()}};
  // A field named like a default replaces it, so a "mobile_clients" in `fields` wins over the
  // count.
  for (const auto& member : fields) status.insert_or_assign(member.key(), member.value());
  const json_text::Options escaped{.ensure_ascii = true, .spaced = true};
  pages_.send_to(page, json_text::dumps(status, escaped));
  if (session_info_) pages_.send_to(page, json_text::dumps(*session_info_, escaped));
  pages_.send_to(page, json_text::dumps(state, escaped));
}

void PageHub::send(const json::value& event) {
  // The pages first: the history's write must not delay them.
  pages_.broadcast(event);
  // An event that is not an object still reaches the pages but is not recorded.
  if (event.is_object()) history_.observe(event.get_object());
}

void PageHub::show(const json::value& event) { pages_.broadcast(event); }

void PageHub::server_message(const json::object& message) {
  if (const auto* type = message.if_contains("type"); type && type->is_string()) {
    if (type->get_string() == "session_info") session_info_ = message;
    else if (type->get_string() == "session_ended") session_info_.reset();
  }
  send(message);
}

asio::awaitable<void> PageHub::close_all() { co_await pages_.close_all(); }

}  // namespace orvalin::service
