// The local HTTP + WebSocket server: accept loop, request parsing with bounds, routing in
// registration order, cross-origin answers for the service's own origins, graceful stop.
//
// Threading: everything runs on the io_context given to the constructor, which the service runs
// on exactly one thread. Handlers are coroutines on that loop; they may take the connection over
// (a WebSocket upgrade or a streamed answer) by moving `Exchange::stream` out.
#pragma once
#include "base/names.hpp"
#include "net/http_util.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvalin::net {
using tcp = asio::ip::tcp;

// Bounds on what a client may send.
inline constexpr std::size_t MAX_HEADER_BYTES = 16 * 1024;
inline constexpr std::uint64_t MAX_BODY_BYTES = 16ull * 1024 * 1024;

struct Exchange {
  Request& req;
  beast::tcp_stream& stream;  // move it out to take the connection over
  tcp::endpoint remote;
  std::string path;   // target path, not decoded
  std::string query;  // raw query string without '?'
  bool taken_over = false;  // set by a handler that moved `stream` out
};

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
  HttpServer(asio::io_context& ioc, const Router& router);
  ~HttpServer();

  // Binds and listens on address:port (port 0 = any). Returns false with `error` filled on failure.
  bool listen(const std::string& address, unsigned short port, std::string& error);
  unsigned short port() const;
  void start();
  // Closes the listener and every connection still owned by the server (taken-over ones are the
  // taker's to close).
  void stop();

  // The origins answered with CORS headers; every other origin gets none.
  void set_allowed_origins(std::vector<std::string> origins);
  bool origin_allowed(std::string_view origin) const;

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);

  asio::io_context& ioc_;
  const Router& router_;
  std::optional<tcp::acceptor> acceptor_;
  // Shared with each connection's coroutine, which may outlive the server at process exit.
  std::shared_ptr<std::list<beast::tcp_stream*>> live_ = std::make_shared<std::list<beast::tcp_stream*>>();
  std::vector<std::string> allowed_origins_;
  bool stopping_ = false;
};

}  // namespace orvalin::net
