// Every "/api/..." call that no local route accepts goes to the answer server with the user's token.
#include "base/log.hpp"
#include "base/names.hpp"
#include "service/service.hpp"

#include <boost/beast/http.hpp>

namespace orvalin::service {
using net::Exchange;
using net::Response;

namespace {
// A failed pass-through in the user's words: what happened, and what to do about it.
std::string plain_proxy_error(const std::exception& e) {
  const std::string what = e.what();
  const auto has = [&](std::string_view w) { return what.find(w) != std::string::npos; };
  if (has("refused")) {
    return "The answer server is not reachable (nothing answers at its address). Check that it is running and "
           "that Orvalin's answer server setting is right, then try again.";
  }
  if (has("timed out") || has("timeout") || has("Timeout")) {
    return "The answer server did not answer in time. Check your network connection, then try again.";
  }
  if (has("resolve") || has("not found") || has("Host not found")) {
    return "The answer server's address could not be found. Check your network connection, then try again.";
  }
  if (has("certificate") || has("handshake") || has("SSL") || has("ssl")) {
    return "A secure connection to the answer server could not be made. Check the computer's date and network, "
           "then try again.";
  }
  return "The connection to the answer server failed. Try again in a moment.";
}
}  // namespace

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
      // The library's words go to the log; the page gets what happened and what to do.
      log::error("proxy error: " + net::strip_query(std::string(ex.path)) + ": " + e.what());
      co_return net::detail_response(http::status::bad_gateway, "proxy error: " + plain_proxy_error(e));
    }
  });
}

}  // namespace orvalin::service
