#include "net/http_server.hpp"

#include "base/log.hpp"
#include "net/listen_option.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>

namespace orvalin::net {
namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(120);
}  // namespace

bool Router::Route::matches(std::string_view p) const {
  if (!prefix) return p == path;
  return p.size() >= path.size() && p.compare(0, path.size(), path) == 0;
}

bool Router::Route::accepts(http::verb m) const {
  return methods.empty() || std::find(methods.begin(), methods.end(), m) != methods.end();
}

void Router::add(std::vector<http::verb> methods, std::string path, Handler handler) {
  routes_.push_back({std::move(methods), std::move(path), false, std::move(handler)});
}

void Router::add_prefix(std::vector<http::verb> methods, std::string prefix, Handler handler) {
  routes_.push_back({std::move(methods), std::move(prefix), true, std::move(handler)});
}

const Handler* Router::find(http::verb method, std::string_view path) const {
  for (const auto& r : routes_) {
    if (r.matches(path) && r.accepts(method)) return &r.handler;
  }
  return nullptr;
}

bool Router::path_known(std::string_view path) const {
  return std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) { return r.matches(path); });
}

HttpServer::HttpServer(asio::io_context& ioc, const Router& router) : ioc_(ioc), router_(router) {}

HttpServer::~HttpServer() = default;

bool HttpServer::listen(const std::string& address, unsigned short port, std::string& error) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  tcp::endpoint ep{addr, port};
  acceptor_.emplace(ioc_);
  if (acceptor_->open(ep.protocol(), ec); ec) { error = ec.message(); return false; }
  set_listen_address_option(*acceptor_, ec);
  if (acceptor_->bind(ep, ec); ec) { error = ec.message(); acceptor_.reset(); return false; }
  if (acceptor_->listen(asio::socket_base::max_listen_connections, ec); ec) {
    error = ec.message();
    acceptor_.reset();
    return false;
  }
  return true;
}

unsigned short HttpServer::port() const {
  boost::system::error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec).port() : 0;
}

void HttpServer::start() {
  asio::co_spawn(ioc_, accept_loop(), asio::detached);
}

void HttpServer::stop() {
  stopping_ = true;
  boost::system::error_code ec;
  if (acceptor_) acceptor_->close(ec);
  for (auto* s : *live_) s->socket().close(ec);
}

void HttpServer::set_allowed_origins(std::vector<std::string> origins) {
  allowed_origins_ = std::move(origins);
}

bool HttpServer::origin_allowed(std::string_view origin) const {
  return std::find(allowed_origins_.begin(), allowed_origins_.end(), origin) != allowed_origins_.end();
}

asio::awaitable<void> HttpServer::accept_loop() {
  while (acceptor_ && acceptor_->is_open()) {
    auto [ec, socket] = co_await acceptor_->async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || stopping_) co_return;
      log::warning("accept failed: " + ec.message());
      continue;
    }
    asio::co_spawn(ioc_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> HttpServer::serve(tcp::socket socket) {
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  socket.set_option(tcp::no_delay(true), ec);  // answers stream in small pieces; no Nagle wait
  beast::tcp_stream stream(std::move(socket));
  auto live = live_;
  live->push_front(&stream);
  struct Unlink {
    std::shared_ptr<std::list<beast::tcp_stream*>> l;
    std::list<beast::tcp_stream*>::iterator it;
    bool done = false;
    void now() { if (!done) { l->erase(it); done = true; } }
    ~Unlink() { now(); }
  } unlink{live, live->begin()};

  beast::flat_buffer buffer;
  while (!stopping_) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(MAX_HEADER_BYTES);
    parser.body_limit(MAX_BODY_BYTES);
    stream.expires_after(IDLE_TIMEOUT);
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (rec) {
      Response refusal;
      if (rec == http::error::body_limit) {
        refusal = detail_response(http::status::payload_too_large, "Request body too large");
      } else if (rec == http::error::header_limit) {
        refusal = detail_response(http::status::request_header_fields_too_large, "Request header too large");
      } else if (rec == http::error::end_of_stream || rec == asio::error::operation_aborted ||
                 rec == beast::error::timeout || rec == asio::error::connection_reset ||
                 rec == asio::error::eof) {
        co_return;
      } else {
        refusal = detail_response(http::status::bad_request, "Malformed request");
      }
      refusal.keep_alive(false);
      stream.expires_after(std::chrono::seconds(10));
      co_await http::async_write(stream, refusal, use_tuple);
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    Request req = parser.release();
    std::string_view target = req.target();
    size_t q = target.find('?');
    std::string path(target.substr(0, q));
    std::string query(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1));

    std::string origin(req[http::field::origin]);
    const bool cors = !origin.empty() && origin_allowed(origin);

    std::optional<Response> res;
    bool taken_over = false;
    if (req.method() == http::verb::options && req.count(http::field::access_control_request_method)) {
      // Preflight: answered here for own origins only.
      Response pre{cors ? http::status::ok : http::status::bad_request, req.version()};
      if (cors) {
        pre.set(http::field::access_control_allow_methods, "GET, POST, PUT, DELETE, PATCH, OPTIONS");
        std::string hdrs(req[http::field::access_control_request_headers]);
        if (!hdrs.empty()) pre.set(http::field::access_control_allow_headers, hdrs);
        pre.set(http::field::access_control_max_age, "600");
      }
      pre.body() = cors ? "OK" : "Disallowed CORS origin";
      pre.set(http::field::content_type, "text/plain; charset=utf-8");
      pre.prepare_payload();
      res = std::move(pre);
    } else if (const Handler* h = router_.find(req.method(), path)) {
      Exchange ex{req, stream, remote, path, query};
      try {
        res = co_await (*h)(ex);
      } catch (const std::exception& e) {
        log::error("Error handling " + path + ": " + e.what());
        res = detail_response(http::status::internal_server_error, "Internal Server Error");
      }
      taken_over = ex.taken_over;
    } else if (router_.path_known(path)) {
      res = detail_response(http::status::method_not_allowed, "Method Not Allowed");
    } else {
      res = detail_response(http::status::not_found, "Not Found");
    }
    if (taken_over) {
      unlink.now();
      co_return;
    }
    if (!res) co_return;
    if (cors) {
      res->set(http::field::access_control_allow_origin, origin);
      res->set(http::field::access_control_allow_credentials, "true");
      res->set(http::field::vary, "Origin");
    }
    res->version(req.version());
    res->keep_alive(req.keep_alive());
    stream.expires_after(std::chrono::seconds(60));
    auto [wec, wn] = co_await http::async_write(stream, *res, use_tuple);
    if (wec || !res->keep_alive()) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

}  // namespace orvalin::net
