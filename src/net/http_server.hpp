// The local HTTP + WebSocket server: accept loop, request parsing with bounds and time-outs,
// per-peer connection caps, an admission check on each request's line and headers before any of
// its body is read, routing in registration order, cross-origin answers for the service's own
// origins, graceful stop.
//
// Bodies: read into a buffer that grows with what arrives (never sized from the declared
// length); each must keep a minimum rate as well as a bound on the gap between reads; and the
// bytes held by all bodies being received have a total bound, past which the oldest body from
// off loopback is closed.
//
// Threading: everything runs on the io_context given to the constructor, which the service runs
// on exactly one thread. Handlers are coroutines on that loop; they may take the connection over
// (a WebSocket upgrade or a streamed answer) by moving `Exchange::stream` out.
#pragma once
#include "base/names.hpp"
#include "net/http_util.hpp"
#include "net/server_limits.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvalin::net {
using tcp = asio::ip::tcp;

struct Exchange {
  Request& req;
  beast::tcp_stream& stream;  // move it out to take the connection over (it has no deadline set)
  tcp::endpoint remote;
  std::string path;   // target path, not decoded
  std::string query;  // raw query string without '?'
  bool taken_over = false;  // set by a handler that moved `stream` out
};

// What the admission check decides from a request's line and headers alone.
struct Admission {
  std::optional<Response> refusal;  // answered at once; no body byte is read and the connection closes
  std::string set_cookie;           // a Set-Cookie value added to the request's answer
  std::chrono::milliseconds delay{0};  // the refusal is sent after this long (a wrong key's answer is slowed)
};
// May rewrite the head's target (to remove what no route should see); runs on the server's loop.
using AdmissionCheck = std::function<Admission(RequestHead& head, const tcp::endpoint& remote)>;

// A handler answers with a response, or with nullopt after taking the connection over.
using Handler = std::function<asio::awaitable<std::optional<Response>>(Exchange&)>;

class Router {
 public:
  // Exact path match. An empty method list means every method.
  void add(std::vector<http::verb> methods, std::string path, Handler handler);
  // Path equal to `prefix` or starting with `prefix` + "/"... (the prefix should end in "/").
  void add_prefix(std::vector<http::verb> methods, std::string prefix, Handler handler);

  // The first route, in registration order, that accepts this method and path.
  const Handler* find(http::verb method, std::string_view path) const;
  // Whether some route matches the path for any method (405 vs 404).
  bool path_known(std::string_view path) const;

 private:
  struct Route {
    std::vector<http::verb> methods;
    std::string path;
    bool prefix;
    Handler handler;
    bool matches(std::string_view p) const;
    bool accepts(http::verb m) const;
  };
  std::vector<Route> routes_;
};

class HttpServer {
 public:
  HttpServer(asio::io_context& ioc, const Router& router, ServerLimits limits = {});
  ~HttpServer();

  // Binds and listens on address:port (port 0 = any). Returns false with `error` filled on failure.
  // The connections it will hold at once follow from the open-file limit in force now.
  bool listen(const std::string& address, unsigned short port, std::string& error);
  unsigned short port() const;
  void start();
  // Closes the listener and every connection still owned by the server (taken-over ones are the
  // taker's to close).
  void stop();

  // Every request passes `check` before its body is read and before any route (none: all pass).
  void set_admission(AdmissionCheck check) { admission_ = std::move(check); }

  // The origins answered with CORS headers; every other origin gets none.
  void set_allowed_origins(std::vector<std::string> origins);
  bool origin_allowed(std::string_view origin) const;

  // Connections the server owns now (taken-over ones excluded), and the most it holds at once.
  std::size_t connections() const;
  std::size_t capacity() const { return capacity_; }

 private:
  struct Registry;
  struct Connection;
  using ConnectionRef = std::list<Connection>::iterator;

  asio::awaitable<void> accept_loop();
  // Registers an accepted connection, or closes it when its peer is at its cap or nothing can make
  // room. Returns whether it was registered.
  bool admit(tcp::socket& socket);
  asio::awaitable<void> serve(std::shared_ptr<Registry> registry, ConnectionRef conn);

  asio::io_context& ioc_;
  const Router& router_;
  const ServerLimits limits_;
  std::size_t capacity_ = SIZE_MAX;
  std::optional<tcp::acceptor> acceptor_;
  // Shared with each connection's coroutine, which may outlive the server at process exit.
  std::shared_ptr<Registry> registry_;
  std::vector<std::string> allowed_origins_;
  AdmissionCheck admission_;
  bool stopping_ = false;
  bool full_logged_ = false;  // the capacity was reached and said so; again once below half of it
};

}  // namespace orvalin::net
