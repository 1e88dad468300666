// "/", "/health" and the page socket "/ws/mobile".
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
    o["mobile_clients"] = svc.pages().count();
    co_return net::json_response(http::status::ok, o);
  });
  // The key that takes a screenshot, for the interview page to show.
  router.add({http::verb::get}, "/api/hotkey", [&svc](Exchange&) -> asio::awaitable<std::optional<Response>> {
    json::object o{{"hotkey", svc.hotkey_label().empty() ? json::value(nullptr) : json::value(svc.hotkey_label())}};
    co_return net::json_response(http::status::ok, o);
  });
}

void register_mobile_socket(net::Router& router, PageHub& pages, const SessionController& session) {
  router.add({http::verb::get}, "/ws/mobile", [&pages, &session](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
    if (!websocket::is_upgrade(ex.req)) {
      co_return net::detail_response(http::status::bad_request, "WebSocket upgrade expected");
    }
    if (pages.full()) co_return net::detail_response(http::status::service_unavailable, "Too many page connections");
    auto page = co_await pages.join(ex);
    if (!page) co_return std::nullopt;
    // The greeting and the replayed session go out before anything else reaches this page: all is
    // queued before this coroutine next yields. The page shows the voice runtime's state as
    // told here, not a guess of its own.
    const bool linked = session.link_up();
    json::object status{{"server_connected", linked},
                        {"recognition_mode", session.recognition_mode().text},
                        {"chatgpt_ready", linked}};
    pages.greet(page, status, session.runtime_state_event());
    co_return std::nullopt;
  });
}

}  // namespace orvalin::service
