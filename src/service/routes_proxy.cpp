// Every "/api/..." call that no local route accepts goes to the answer server with the user's token.
#include "base/log.hpp"
#include "base/names.hpp"
#include "service/service.hpp"

#include <boost/beast/http.hpp>

namespace orvalin::service {
using net::Exchange;
using net::Response;

void register_proxy_routes(net::Router& router, Service& svc) {
  const std::vector<http::verb> methods{http::verb::get, http::verb::post, http::verb::put, http::verb::delete_,
                                        http::verb::patch};
  router.add_prefix(methods, "/api/", [&svc](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
    if (!svc._proxy_client) {
      svc._proxy_client = std::make_shared<net::HttpClient>(svc.io().get_executor(), svc.settings.server_http_base,
                                                            svc.proxy_timeouts);
    }
    auto client = svc._proxy_client;
    // Path and query exactly as received.
    net::Request req{ex.req.method(), ex.req.target(), 11};
    if (auto auth = ex.req[http::field::authorization]; !auth.empty()) {
      req.set(http::field::authorization, auth);
    } else if (const auto& token = svc.session.user_token()) {
      req.set(http::field::authorization, "Bearer " + *token);
    }
    if (auto ct = ex.req[http::field::content_type]; !ct.empty()) req.set(http::field::content_type, ct);
    if (!ex.req.body().empty()) req.body() = ex.req.body();
    try {
      net::HttpReply reply = co_await client->request(std::move(req));
      Response res{static_cast<http::status>(reply.status), 11};
      if (auto ct = reply.header("content-type"); !ct.empty()) res.set(http::field::content_type, ct);
      res.body() = std::move(reply.body);
      res.prepare_payload();
      co_return res;
    } catch (const std::exception& e) {
      log::error("proxy error: " + net::strip_query(std::string(ex.path)) + ": " + e.what());
      co_return net::detail_response(http::status::bad_gateway, std::string("proxy error: ") + e.what());
    }
  });
}

}  // namespace orvalin::service
