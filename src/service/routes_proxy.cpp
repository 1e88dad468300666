// Every "/api/..." call that no local route accepts goes to the answer server with the user's token.
#include "base/log.hpp"
#include "base/names.hpp"
#include "service/service.hpp"

#include <memory>
#include <vector>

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

namespace {
// Room for one call in flight (the token copied, the reply read), handed back after the answer is
// built so that the next call finds its strings already grown.
struct CallRoom {
  std::string token;
  net::ForwardReply reply;
};

// The pass-through's own state: its time-outs, the one client every call shares (made by the
// first call, kept to the end of the process) and the rooms of the calls.
struct Proxy {
  net::HttpTimeouts timeouts;
  std::shared_ptr<net::HttpClient> _proxy_client;
  std::vector<std::unique_ptr<CallRoom>> free_rooms;

  std::unique_ptr<CallRoom> take_room() {
    if (free_rooms.empty()) return std::make_unique<CallRoom>();
    auto room = std::move(free_rooms.back());
    free_rooms.pop_back();
    return room;
  }
  void give_back(std::unique_ptr<CallRoom> room) {
    if (free_rooms.size() < net::MAX_IDLE_CONNECTIONS) free_rooms.push_back(std::move(room));
  }
};
}  // namespace

void register_proxy_routes(net::Router& router, Service& svc, const net::HttpTimeouts& timeouts) {
  const std::vector<http::verb> methods{http::verb::get, http::verb::post, http::verb::put, http::verb::delete_,
                                        http::verb::patch};
  auto proxy = std::make_shared<Proxy>();
  proxy->timeouts = timeouts;
  router.add_prefix(methods, "/api/", [&svc, proxy](Exchange& ex) -> asio::awaitable<std::optional<Response>> {
    if (!proxy->_proxy_client) {
      proxy->_proxy_client =
          std::make_shared<net::HttpClient>(svc.io().get_executor(), svc.settings.server_http_base, proxy->timeouts);
    }
    auto client = proxy->_proxy_client;
    auto room = proxy->take_room();
    // Path and query exactly as received; the request's own Authorization, else the bound token;
    // its Content-Type; its body. Nothing else goes out.
    net::ForwardCall call;
    call.method = ex.req.method();
    call.target = ex.req.target();
    if (auto auth = ex.req[http::field::authorization]; !auth.empty()) {
      call.authorization = auth;
    } else if (const auto& token = svc.session.user_token()) {
      room->token.assign(*token);  // a copy: the bound token may change while the call is out
      call.authorization_prefix = "Bearer ";
      call.authorization = room->token;
    }
    call.content_type = ex.req[http::field::content_type];
    call.body = ex.req.body();
    std::optional<Response> answer;
    try {
      co_await client->forward(call, room->reply);
      // Only status, Content-Type and body come back.
      Response res{static_cast<http::status>(room->reply.status), 11};
      if (!room->reply.content_type.empty()) res.set(http::field::content_type, room->reply.content_type);
      res.body().swap(room->reply.body);
      res.prepare_payload();
      answer = std::move(res);
    } catch (const std::exception& e) {
      // The library's words go to the log; the page gets what happened and what to do.
      log::error("proxy error: " + net::strip_query(std::string(ex.path)) + ": " + e.what());
      answer = net::detail_response(http::status::bad_gateway, "proxy error: " + plain_proxy_error(e));
    }
    proxy->give_back(std::move(room));
    co_return answer;
  });
}

}  // namespace orvalin::service
