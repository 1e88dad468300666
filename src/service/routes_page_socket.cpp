// The page socket "/ws/mobile": every page (the interview page on this computer, paired phones)
// joins the page hub here and is greeted with the state it shows first.
#include "service/service.hpp"

#include <boost/beast/websocket.hpp>

namespace orvalin::service {
using net::Exchange;
using net::Response;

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
