#include "net/http_client.hpp"
#include "base/names.hpp"
#include "net/tls_context.hpp"

#include "base/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <zlib.h>

#include <algorithm>
#include <list>

namespace orvalin::net {
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using text::iequals;

[[noreturn]] void fail(boost::system::error_code ec, const std::string& what) {
  throw boost::system::system_error(ec, what);
}
}  // namespace

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

std::optional<std::string> inflate_body(std::string_view encoded, std::string_view encoding, std::size_t limit) {
  z_stream zs{};
  // 16+: gzip wrapper; 32+: detect zlib or gzip; -MAX_WBITS: raw deflate.
  int window = iequals(encoding, "gzip") ? 16 + MAX_WBITS : 32 + MAX_WBITS;
  if (inflateInit2(&zs, window) != Z_OK) return std::nullopt;
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
  zs.avail_in = static_cast<uInt>(encoded.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      if (rc == Z_DATA_ERROR && window != -MAX_WBITS && !iequals(encoding, "gzip") && out.empty()) {
        // Some servers send raw deflate under "deflate".
        inflateEnd(&zs);
        zs = z_stream{};
        window = -MAX_WBITS;
        if (inflateInit2(&zs, window) != Z_OK) return std::nullopt;
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
        zs.avail_in = static_cast<uInt>(encoded.size());
        rc = Z_OK;
        continue;
      }
      inflateEnd(&zs);
      return std::nullopt;
    }
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() > limit) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // truncated input
  }
  inflateEnd(&zs);
  return out;
}

// One connection to the base address, plain or TLS.
struct Connection {
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  bool reused = false;  // taken from the idle pool rather than opened for this request

  beast::tcp_stream& lowest() { return plain ? *plain : beast::get_lowest_layer(*tls); }
  void close() {
    boost::system::error_code ec;
    lowest().socket().close(ec);
  }
  template <class F>
  auto with(F&& f) {
    return plain ? f(*plain) : f(*tls);
  }
  // Whether a kept-alive connection can still carry a request: nothing may be waiting on it, not
  // even the end of the stream (the server closed it meanwhile, or sent a TLS close alert). One
  // peek: the socket stays in non-blocking mode for synchronous calls from the time it connected
  // (asynchronous operations do not depend on that mode), so checking costs no mode switches.
  bool still_usable() {
    if (buffer.size() > 0) return false;
    auto& socket = lowest().socket();
    boost::system::error_code ec;
    if (!socket.non_blocking()) {
      socket.non_blocking(true, ec);
      if (ec) return false;
    }
    char byte;
    socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
    return ec == asio::error::would_block || ec == asio::error::try_again;
  }
};

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  asio::any_io_executor ex;
  HttpTimeouts timeouts;
  bool https = false;
  std::string host;
  std::string port;
  std::string prefix;
  std::string url_error;
  std::list<std::shared_ptr<Connection>> idle;
  std::list<std::weak_ptr<Connection>> busy;
  bool cancelled = false;  // set by cancel(): connections being opened are given up too
  std::shared_ptr<ssl::context> tls;  // shared, taken only for https bases

  asio::awaitable<std::shared_ptr<Connection>> acquire() {
    while (!idle.empty()) {
      auto c = idle.front();
      idle.pop_front();
      if (!c->still_usable()) {
        c->close();
        continue;
      }
      c->reused = true;
      busy.push_back(c);
      co_return c;
    }
    if (!url_error.empty()) fail(asio::error::invalid_argument, url_error);
    if (cancelled) fail(asio::error::operation_aborted, "cancelled");
    auto c = std::make_shared<Connection>();
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, port, use_tuple);
    if (rec) fail(rec, "resolve " + host);
    if (cancelled) fail(asio::error::operation_aborted, "cancelled");
    if (https) {
      c->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ex, *tls);
      if (!SSL_set_tlsext_host_name(c->tls->native_handle(), host.c_str())) {
        fail(boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()), "SNI");
      }
      c->tls->set_verify_callback(ssl::host_name_verification(host));
    } else {
      c->plain = std::make_unique<beast::tcp_stream>(ex);
    }
    c->lowest().expires_after(timeouts.connect);
    auto [cec, ep] = co_await c->lowest().async_connect(results, use_tuple);
    if (cec) fail(cec, "connect " + host + ":" + port);
    if (cancelled) fail(asio::error::operation_aborted, "cancelled");
    if (https) {
      c->lowest().expires_after(timeouts.connect);
      auto [hec] = co_await c->tls->async_handshake(ssl::stream_base::client, use_tuple);
      if (hec) fail(hec, "TLS handshake with " + host);
      if (cancelled) fail(asio::error::operation_aborted, "cancelled");
    }
    busy.push_back(c);
    co_return c;
  }

  void release(const std::shared_ptr<Connection>& c, bool reusable) {
    busy.remove_if([&](const std::weak_ptr<Connection>& w) { return w.expired() || w.lock() == c; });
    if (reusable) idle.push_back(c);
    else c->close();
  }

  void prepare(Request& req) {
    std::string target = prefix + std::string(req.target());
    req.target(target);
    req.version(11);
    req.set(beast::http::field::host, host);
    if (!req.count(beast::http::field::user_agent)) req.set(beast::http::field::user_agent, "Orvalin/1.0");
    req.keep_alive(true);
    if (!req.body().empty() || req.method() == beast::http::verb::post || req.method() == beast::http::verb::put ||
        req.method() == beast::http::verb::patch) {
      req.prepare_payload();
    }
  }

  // Sends the request; `sent_any` tells whether any of it left, also when the send fails.
  asio::awaitable<void> send(Connection& c, Request& req, bool* sent_any = nullptr) {
    c.lowest().expires_after(timeouts.send);
    auto [ec, n] = co_await c.with([&](auto& s) { return beast::http::async_write(s, req, use_tuple); });
    if (sent_any) *sent_any = n > 0 || !ec;
    if (ec) fail(ec, "send");
  }
};

HttpClient::HttpClient(asio::any_io_executor ex, std::string base_url, HttpTimeouts timeouts)
    : impl_(std::make_shared<Impl>()) {
  impl_->ex = ex;
  impl_->timeouts = timeouts;
  auto url = boost::urls::parse_uri(base_url);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty()) {
    impl_->url_error = "invalid base address";
    return;
  }
  impl_->https = url->scheme() == "https";
  if (impl_->https) impl_->tls = default_tls_context();
  impl_->host = std::string(url->host_name().empty() ? url->encoded_host() : url->host_name());
  impl_->port = url->has_port() ? std::string(url->port()) : (impl_->https ? "443" : "80");
  std::string path(url->encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  impl_->prefix = path;
}

HttpClient::~HttpClient() { cancel(); }

void HttpClient::cancel() {
  impl_->cancelled = true;
  for (auto& c : impl_->idle) c->close();
  impl_->idle.clear();
  for (auto& w : impl_->busy) {
    if (auto c = w.lock()) c->close();
  }
}

asio::awaitable<HttpReply> HttpClient::request(Request req) {
  auto impl = impl_;
  impl->prepare(req);
  // A kept-alive connection may have been closed by the server meanwhile: one retry on a fresh one,
  // but only when the server cannot have acted on the request (none of it was sent, or the method
  // is idempotent). An upload that went out is never sent twice.
  const auto method = req.method();
  const bool idempotent = method == beast::http::verb::get || method == beast::http::verb::head ||
                          method == beast::http::verb::options;
  for (int attempt = 0;; ++attempt) {
    auto c = co_await impl->acquire();
    const bool reused = c->reused;
    bool sent_any = false;
    try {
      co_await impl->send(*c, req, &sent_any);
      beast::http::response_parser<beast::http::string_body> parser;
      parser.body_limit(MAX_REPLY_BYTES);
      c->lowest().expires_after(impl->timeouts.read);
      auto [ec, n] = co_await c->with([&](auto& s) { return beast::http::async_read_header(s, c->buffer, parser, use_tuple); });
      if (ec) fail(ec, "read reply");
      while (!parser.is_done()) {
        c->lowest().expires_after(impl->timeouts.read);
        auto [rec, rn] = co_await c->with([&](auto& s) { return beast::http::async_read_some(s, c->buffer, parser, use_tuple); });
        if (rec) fail(rec, "read reply");
      }
      auto res = parser.release();
      HttpReply reply;
      reply.status = static_cast<int>(res.result_int());
      for (const auto& f : res) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      std::string encoding(res[beast::http::field::content_encoding]);
      if (!encoding.empty() && !iequals(encoding, "identity")) {
        auto decoded = inflate_body(res.body(), encoding);
        if (!decoded) fail(asio::error::invalid_argument, "undecodable " + encoding + " body");
        reply.body = std::move(*decoded);
      } else {
        reply.body = std::move(res.body());
      }
      impl->release(c, res.keep_alive());
      co_return reply;
    } catch (const boost::system::system_error&) {
      impl->release(c, false);
      if (!reused || attempt > 0 || (sent_any && !idempotent)) throw;
    }
  }
}

asio::awaitable<void> HttpClient::stream(Request req, std::function<bool(const HttpReply&)> on_head,
                                         std::function<asio::awaitable<bool>(std::string_view)> on_data) {
  auto impl = impl_;
  impl->prepare(req);
  req.keep_alive(false);  // a stream owns its connection to the end
  auto c = co_await impl->acquire();
  struct Release {
    std::shared_ptr<Impl> impl;
    std::shared_ptr<Connection> c;
    ~Release() { impl->release(c, false); }
  } release{impl, c};
  co_await impl->send(*c, req);
  beast::http::response_parser<beast::http::buffer_body> parser;
  parser.body_limit(boost::none);
  c->lowest().expires_after(impl->timeouts.read);
  auto [ec, n] = co_await c->with([&](auto& s) { return beast::http::async_read_header(s, c->buffer, parser, use_tuple); });
  if (ec) fail(ec, "read reply");
  HttpReply head;
  head.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (!on_head(head)) co_return;
  char buf[16384];
  while (!parser.is_done()) {
    parser.get().body().data = buf;
    parser.get().body().size = sizeof buf;
    c->lowest().expires_after(impl->timeouts.read);
    auto [rec, rn] = co_await c->with([&](auto& s) { return beast::http::async_read_some(s, c->buffer, parser, use_tuple); });
    if (rec == beast::http::error::need_buffer) rec = {};
    if (rec) fail(rec, "read reply");
    const std::size_t got = sizeof buf - parser.get().body().size;
    if (got > 0 && !co_await on_data(std::string_view(buf, got))) co_return;
  }
}

}  // namespace orvalin::net
