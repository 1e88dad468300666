// "/", "/health" and "/api/hotkey".
#include "base/names.hpp"
#include "platform/processes.hpp"
#include "service/service.hpp"

namespace orvalin::service {
using net::Exchange;
using net::Response;

// The handlers refer to `session` and `pages`, so both must outlive the router; the label is moved
// into its own handler.
void register_status_routes(net::Router& router, const SessionController& session, const PageHub& pages,
                            std::string hotkey_label) {
  router.add({http::verb::get}, "/", [](Exchange&) -> asio::awaitable<std::optional<Response>> {
    co_return net::html_response(
        http::status::ok, "<h3>Orvalin is running</h3><p>Phone access: <a href='/mobile'>/mobile</a></p>");
  });
  // "ok" is fixed: getting an answer at all shows that the loop is serving. The link to the answer
  // server is reported apart from it, in "server_connected".
  router.add({http::verb::get}, "/health", [&session, &pages](Exchange&) -> asio::awaitable<std::optional<Response>> {
    json::object o;
    o["ok"] = true;
    o["app"] = "Orvalin";
    // The cast gives JSON one integer type, whatever type the platform uses for process ids.
    o["pid"] = static_cast<std::int64_t>(platform::current_pid());
    o["recognition_mode"] = session.recognition_mode().text;
    o["server_connected"] = session.link_up();
    o["mobile_clients"] = pages.count();
    co_return net::json_response(http::status::ok, o);
  });
  // The key that takes a screenshot, for the interview page to show.
  router.add({http::verb::get}, "/api/hotkey", [label = std::move(hotkey_label)](Exchange&) -> asio::awaitable<std::optional<Response>> {
    // An empty label becomes null, so the page can tell that there is no key to show.
    json::object o{{"hotkey", label.empty() ? json::value(nullptr) : json::value(label)}};
    co_return net::json_response(http::status::ok, o);
  });
}

}  // namespace orvalin::service
