// "/", "/health" and the page socket "/ws/mobile".
#include "base/json_text.hpp"
#include "base/names.hpp"
#include "platform/processes.hpp"
#include "service/service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>


namespace orvalin::service {
using net::Exchange;
using net::Response;

void register_status_routes(net::Router& router, Service& svc) {
  router.add({http::verb::get}, "/", [](Exchange&) -> asio::awaitable<std::optional<Response>> {
    co_return net::html_response(
        http::status::ok, "<h3>Orvalin is running</h3><p>Phone access: <a href='/mobile'>/mobile</a></p>");
  });
  router.add({http::verb::get}, "/health", [&svc](Exchange&) -> asio::awaitable<std::optional<Response>> {
    json::object o;
    o["ok"] = true;
    o["app"] = "Orvalin";
    o["pid"] = static_cast<std::int64_t>(platform::current_pid());
    o["recognition_mode"] = svc.current_recognition_mode();
    o["server_connected"] = svc.server_connected();
    o["mobile_clients"] = svc.mobile_manager.count();
    co_return net::json_response(http::status::ok, o);
  });
  // The key that takes a screenshot, for the interview page to show.
  router.add({http::verb::get}, "/api/hotkey", [&svc](Exchange&) -> asio::awaitable<std::optional<Response>> {
    json::object o{{"hotkey", svc.hotkey_label.empty() ? json::value(nullptr) : json::value(svc.hotkey_label)}};
    co_return net::json_response(http::status::ok, o);
  });
}

void register_mobile_socket(net::Router& router, Service& svc) {
  router.add({http::verb::get}, "/ws/mobile", [&svc](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
    if (!websocket::is_upgrade(ex.req)) {
      co_return net::detail_response(http::status::bad_request, "WebSocket upgrade expected");
    }
    if (svc.mobile_manager.count() + svc.pages_opening >= MAX_PAGE_CONNECTIONS) {
      co_return net::detail_response(http::status::service_unavailable, "Too many page connections");
    }
    auto page = svc.mobile_manager.adopt(std::move(ex.stream));
    ex.taken_over = true;
    if (!page) co_return std::nullopt;
    ++svc.pages_opening;
    const bool opened = co_await svc.mobile_manager.connect(page, ex.req);
    --svc.pages_opening;
    if (!opened) co_return std::nullopt;

    // The greeting and the replayed session go out before anything else reaches this page: both are
    // queued before this coroutine next yields. From here the page's lane reads and drops what the
    // page sends and tells the manager when it goes away.
    json::object status;
    status["type"] = "system_status";
    status["mobile_clients"] = svc.mobile_manager.count();
    status["server_connected"] = svc.server_connected();
    status["recognition_mode"] = svc.current_recognition_mode();
    status["chatgpt_ready"] = svc.server_connected();
    const json_text::Options escaped{.ensure_ascii = true, .spaced = true};
    svc.mobile_manager.send_to(page, json_text::dumps(status, escaped));
    if (svc.last_session_info) svc.mobile_manager.send_to(page, json_text::dumps(*svc.last_session_info, escaped));
    // What the voice runtime does now: the page shows this, not a guess of its own.
    svc.mobile_manager.send_to(page, json_text::dumps(svc.session.runtime_state_event(), escaped));
    co_return std::nullopt;
  });
}

}  // namespace orvalin::service
