#include "net/http_client.hpp"
#include "base/names.hpp"
#include "net/deadline_watch.hpp"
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
#include <array>

namespace orvalin::net {
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using text::iequals;

[[noreturn]] void fail(boost::system::error_code ec, const std::string& what) {
  throw boost::system::system_error(ec, what);
}

// A reply parsed for what a forwarded call keeps: status, Content-Type, Content-Encoding and the
// body (chunked framing removed), written into strings that keep their room between replies. No
// header is stored otherwise.
class ForwardParser final : public beast::http::basic_parser<false> {
 public:
  ForwardParser(ForwardReply& reply, std::string& encoding) : reply_(reply), encoding_(encoding) {
    reply_.status = 0;
    reply_.content_type.clear();
    reply_.body.clear();
    encoding_.clear();
    header_limit(static_cast<std::uint32_t>(MAX_REPLY_HEADER_BYTES));
    body_limit(MAX_REPLY_BYTES);
    eager(true);
  }

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override { reply_.status = code; }
  void on_field_impl(beast::http::field name, beast::string_view, beast::string_view value,
                     beast::error_code&) override {
    if (name == beast::http::field::content_type) reply_.content_type.assign(value.data(), value.size());
    else if (name == beast::http::field::content_encoding) encoding_.assign(value.data(), value.size());
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    if (length && *length <= MAX_REPLY_BYTES) reply_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view piece, beast::error_code&) override {
    reply_.body.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece, beast::error_code&) override {
    reply_.body.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  ForwardReply& reply_;
  std::string& encoding_;
};

// A header value that would break the head it is written into (CR, LF or NUL in it).
bool unsafe_in_header(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }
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

// One connection to the base address, plain or TLS. A forwarded call's deadlines are kept in
// `watch` (the client's one watch timer closes the connection when one passes); the other calls
// use the stream's own timers.
struct Connection {
  explicit Connection(DeadlineWatch& deadlines) : watch(deadlines, [this] { close(); }) {}
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  std::string head;  // a forwarded call's request head, written here (its room kept)
  bool reused = false;  // taken from the idle pool rather than opened for this request
  std::size_t busy_slot = SIZE_MAX;  // its place in the client's busy list while it carries a request
  DeadlineWatch::Entry watch;

  beast::tcp_stream& lowest() { return plain ? *plain : beast::get_lowest_layer(*tls); }
  void close() {
    boost::system::error_code ec;
    lowest().socket().close(ec);
  }
  template <class F>
  auto with(F&& f) {
    return plain ? f(*plain) : f(*tls);
  }
  // The same on the bare socket of a plain connection (no stream timer in the way).
  template <class F>
  auto with_socket(F&& f) {
    return plain ? f(plain->socket()) : f(*tls);
  }
  // An operation's error, or the time-out that caused it.
  boost::system::error_code failure(boost::system::error_code ec) const {
    return watch.expired() ? beast::error::timeout : ec;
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
  explicit Impl(const asio::any_io_executor& e) : ex(e), deadlines(e) {}
  asio::any_io_executor ex;
  DeadlineWatch deadlines;
  HttpTimeouts timeouts;
  bool https = false;
  std::string host;
  std::string port;
  std::string prefix;
  std::string url_error;
  // Idle connections, the most recently used last (it is taken first: the least likely to have
  // been closed by the server meanwhile); busy ones, so that cancel() reaches them.
  std::vector<std::shared_ptr<Connection>> idle;
  std::vector<std::weak_ptr<Connection>> busy;
  std::size_t max_idle = MAX_IDLE_CONNECTIONS;
  bool cancelled = false;  // set by cancel(): connections being opened are given up too
  std::shared_ptr<ssl::context> tls;  // shared, taken only for https bases

  asio::awaitable<std::shared_ptr<Connection>> acquire() {
    while (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      if (!c->still_usable()) {
        c->close();
        continue;
      }
      c->reused = true;
      mark_busy(c);
      co_return c;
    }
    if (!url_error.empty()) fail(asio::error::invalid_argument, url_error);
    if (cancelled) fail(asio::error::operation_aborted, "cancelled");
    auto c = std::make_shared<Connection>(deadlines);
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
    mark_busy(c);
    co_return c;
  }

  void mark_busy(const std::shared_ptr<Connection>& c) {
    c->busy_slot = busy.size();
    busy.push_back(c);
  }
  void release(const std::shared_ptr<Connection>& c, bool reusable) {
    if (const std::size_t at = c->busy_slot; at < busy.size()) {
      if (at + 1 != busy.size()) {
        busy[at] = std::move(busy.back());
        if (auto moved = busy[at].lock()) moved->busy_slot = at;
      }
      busy.pop_back();
    }
    c->busy_slot = SIZE_MAX;
    c->watch.expires_never();
    if (reusable && !cancelled && idle.size() < max_idle) idle.push_back(c);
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
    : impl_(std::make_shared<Impl>(ex)) {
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

void HttpClient::set_max_idle(std::size_t n) {
  impl_->max_idle = n;
  while (impl_->idle.size() > n) {
    impl_->idle.front()->close();
    impl_->idle.erase(impl_->idle.begin());
  }
}

std::size_t HttpClient::idle_connections() const { return impl_->idle.size(); }

asio::awaitable<void> HttpClient::forward(const ForwardCall& call, ForwardReply& reply) {
  auto impl = impl_;
  for (std::string_view v : {call.authorization_prefix, call.authorization, call.content_type}) {
    if (unsafe_in_header(v)) fail(asio::error::invalid_argument, "header value with a line break");
  }
  const bool idempotent = call.method == beast::http::verb::get || call.method == beast::http::verb::head ||
                          call.method == beast::http::verb::options;
  const bool with_length = !call.body.empty() || call.method == beast::http::verb::post ||
                           call.method == beast::http::verb::put || call.method == beast::http::verb::patch;
  std::string encoding;
  for (int attempt = 0;; ++attempt) {
    auto c = co_await impl->acquire();
    const bool reused = c->reused;
    bool sent_any = false;
    try {
      // The head, written once into the connection's own room.
      std::string& head = c->head;
      head.clear();
      head.append(beast::http::to_string(call.method)).append(" ").append(impl->prefix).append(call.target);
      head.append(" HTTP/1.1\r\nHost: ").append(impl->host).append("\r\nUser-Agent: Orvalin/1.0\r\n");
      if (!call.authorization_prefix.empty() || !call.authorization.empty()) {
        head.append("Authorization: ").append(call.authorization_prefix).append(call.authorization).append("\r\n");
      }
      if (!call.content_type.empty()) head.append("Content-Type: ").append(call.content_type).append("\r\n");
      if (with_length) head.append("Content-Length: ").append(std::to_string(call.body.size())).append("\r\n");
      head.append("\r\n");
      const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(call.body.data(), call.body.size())};
      if (c->tls) c->lowest().expires_never();  // a deadline left by another kind of call
      c->watch.expires_after(impl->timeouts.send);
      auto [wec, wn] = co_await c->with_socket([&](auto& s) { return asio::async_write(s, out, use_tuple); });
      sent_any = wn > 0 || !wec;
      if (wec) fail(c->failure(wec), "send");

      // The reply, parsed straight from the connection's buffer as it arrives.
      ForwardParser parser(reply, encoding);
      if (call.method == beast::http::verb::head) parser.skip(true);
      beast::error_code ec;
      bool ended = false;
      for (;;) {
        if (c->buffer.size() > 0) {
          const std::size_t used = parser.put(c->buffer.data(), ec);
          c->buffer.consume(used);
          if (ec == beast::http::error::need_more) ec = {};
          if (ec) fail(ec, "read reply");
          if (parser.is_done()) break;
          if (used > 0 && c->buffer.size() > 0) continue;
        }
        if (ended) {
          // The end of the stream ends a reply that has neither a length nor chunks; any other
          // reply it cuts short is broken.
          if (!parser.got_some()) fail(beast::http::error::end_of_stream, "read reply");
          parser.put_eof(ec);
          if (ec) fail(ec, "read reply");
          break;
        }
        c->watch.expires_after(impl->timeouts.read);
        auto [rec, rn] = co_await c->with_socket([&](auto& s) { return s.async_read_some(c->buffer.prepare(16384), use_tuple); });
        c->buffer.commit(rn);
        if (rec == asio::error::eof || rec == ssl::error::stream_truncated) ended = true;
        else if (rec) fail(c->failure(rec), "read reply");
      }
      const bool keep = parser.keep_alive() && c->buffer.size() == 0;
      if (!encoding.empty() && !iequals(encoding, "identity")) {
        auto decoded = inflate_body(reply.body, encoding);
        if (!decoded) fail(asio::error::invalid_argument, "undecodable " + encoding + " body");
        reply.body = std::move(*decoded);
      }
      impl->release(c, keep);
      co_return;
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
