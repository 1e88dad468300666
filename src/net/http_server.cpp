#include "net/http_server.hpp"

#include "base/log.hpp"
#include "net/deadline_watch.hpp"
#include "net/listen_option.hpp"
#include "platform/open_files.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>

namespace orvalin::net {
namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t FIRST_READ_BYTES = 4096;

// A request body that grows with the bytes that arrive (doubling, up to the declared length),
// never reserved from the declared Content-Length up front: a peer that declares much and sends
// little holds little. The parser's body limit still refuses a declared length past
// MAX_BODY_BYTES before any of it is read.
struct GrowingBody {
  using value_type = std::string;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      declared_ = length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, body_.max_size())) : 0;
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t n = beast::buffer_bytes(buffers);
      if (n > body_.max_size() - body_.size()) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      const std::size_t at = body_.size();
      if (at + n > body_.capacity()) {
        std::size_t room = std::max(at + n, 2 * body_.capacity());
        if (declared_ >= at + n) room = std::min(room, declared_);
        // Reserved on an empty string: growing one in place may double past the declared length.
        std::string grown;
        grown.reserve(room);
        grown.append(body_);
        body_.swap(grown);
      }
      body_.resize(at + n);
      ec = {};
      return asio::buffer_copy(asio::buffer(body_.data() + at, n), buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::size_t declared_ = 0;  // 0: not declared (chunked)
  };
};

// An answer's status line and fields as they go on the wire, written into `out` (its room reused).
// Answers with a length or none, not chunked ones.
void write_head(std::string& out, const Response& res) {
  out.clear();
  out.append(res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  const unsigned code = res.result_int();
  out.push_back(static_cast<char>('0' + code / 100 % 10));
  out.push_back(static_cast<char>('0' + code / 10 % 10));
  out.push_back(static_cast<char>('0' + code % 10));
  out.push_back(' ');
  const std::string_view reason = res.reason();
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& f : res) {
    const std::string_view name = f.name_string();
    const std::string_view value = f.value();
    out.append(name.data(), name.size()).append(": ").append(value.data(), value.size()).append("\r\n");
  }
  out.append("\r\n");
}

// Accept failures that say the process (or the system) has no descriptor or buffer to spare.
bool out_of_resources(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}
}  // namespace

// One connection the server owns. `stream` lives here, so that the accept loop can close it to
// make room; a handler that takes the connection over moves the stream out. While the server
// reads and writes, the stream's own timers stay unarmed: the connection's deadline is kept in
// `watch`, and the server's one watch timer closes the connection when it passes.
struct HttpServer::Connection {
  Connection(tcp::socket s, DeadlineWatch& deadlines)
      : stream(std::move(s)), watch(deadlines, [this] {
          boost::system::error_code ec;
          stream.socket().close(ec);
        }) {}
  beast::tcp_stream stream;
  DeadlineWatch::Entry watch;  // no deadline while a handler runs (it may move `stream` out)
  tcp::endpoint remote;
  bool loopback = false;
  bool waiting = true;    // between requests or reading headers: may be closed to make room
  bool counted = true;    // still in `open` and its peer's count
  // A body being received: the room it holds (counted in the registry's total when off
  // loopback), and when it began (the oldest is closed first when the total is past its bound).
  bool in_body = false;
  bool body_closed = false;  // closed to make room; its coroutine ends at its next read
  std::uint64_t body_bytes = 0;
  std::uint64_t body_order = 0;
};

struct HttpServer::Registry {
  explicit Registry(asio::io_context& ioc) : deadlines(ioc.get_executor()) {}
  DeadlineWatch deadlines;     // before `live`: every connection's entry goes before the watch
  std::list<Connection> live;  // newest first
  std::size_t open = 0;        // counted entries of `live`
  struct Peer {
    std::size_t open = 0;
    bool warned = false;       // its cap was logged since it last had no connection
  };
  std::map<asio::ip::address, Peer> peers;  // addresses other than loopback
  std::uint64_t body_bytes = 0;  // held by the bodies being received from off loopback
  std::uint64_t bodies_begun = 0;
  bool bodies_full_logged = false;  // the bound was passed and said so; again once below half

  void body_begin(ConnectionRef c) {
    c->in_body = true;
    c->body_bytes = 0;
    c->body_order = ++bodies_begun;
  }
  // The body's buffer now holds `held` bytes of room.
  void body_grew(ConnectionRef c, std::uint64_t held) {
    if (!c->in_body || c->loopback) return;
    body_bytes += held - c->body_bytes;
    c->body_bytes = held;
  }
  void body_end(ConnectionRef c) {
    if (!c->in_body) return;
    body_bytes -= c->body_bytes;
    c->body_bytes = 0;
    c->in_body = false;
  }
  // Closes the oldest bodies from off loopback until their total is within `bound`. Loopback
  // bodies (the desktop's own: the screenshot worker, its pages) are neither counted nor closed.
  void make_body_room(std::uint64_t bound) {
    while (body_bytes > bound) {
      std::optional<ConnectionRef> oldest;
      for (auto it = live.begin(); it != live.end(); ++it) {
        if (it->in_body && !it->loopback && (!oldest || it->body_order < (*oldest)->body_order)) oldest = it;
      }
      if (!oldest) return;
      ConnectionRef c = *oldest;
      if (!bodies_full_logged) {
        bodies_full_logged = true;
        log::warning("Request bodies being received hold " + std::to_string(body_bytes >> 20) + " MiB, more than the " +
                     std::to_string(bound >> 20) + " MiB allowed; closing the oldest from " +
                     c->remote.address().to_string() + " (and more while it lasts)");
      }
      body_end(c);
      c->body_closed = true;
      close(c);
    }
    if (bodies_full_logged && body_bytes < bound / 2) bodies_full_logged = false;
  }

  // Takes a connection out of the counts (once), when it is closed to make room or ends.
  void uncount(ConnectionRef c) {
    if (!c->counted) return;
    c->counted = false;
    --open;
    if (c->loopback) return;
    auto p = peers.find(c->remote.address());
    if (p != peers.end() && --p->second.open == 0) peers.erase(p);
  }
  void erase(ConnectionRef c) {
    uncount(c);
    body_end(c);
    live.erase(c);
  }
  // Closes the oldest connection that waits for a request, a peer's off loopback first.
  bool close_oldest_waiting() {
    std::optional<ConnectionRef> any;
    for (auto it = live.end(); it != live.begin();) {
      --it;
      if (!it->counted || !it->waiting) continue;
      if (!it->loopback) return close(it);
      if (!any) any = it;
    }
    return any && close(*any);
  }
  bool close(ConnectionRef c) {
    boost::system::error_code ec;
    c->stream.socket().close(ec);  // the descriptor is free now; the coroutine ends on its own
    uncount(c);
    return true;
  }
};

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

HttpServer::HttpServer(asio::io_context& ioc, const Router& router, ServerLimits limits)
    : ioc_(ioc), router_(router), limits_(limits), registry_(std::make_shared<Registry>(ioc)) {}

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
  const std::uint64_t files = platform::open_file_limit();
  if (files != 0 && files < SIZE_MAX) {
    const auto limit = static_cast<std::size_t>(files);
    capacity_ = limit > 2 * limits_.descriptor_reserve ? limit - limits_.descriptor_reserve : limit / 2;
  }
  if (limits_.max_connections != 0) capacity_ = std::min(capacity_, limits_.max_connections);
  return true;
}

unsigned short HttpServer::port() const {
  boost::system::error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec).port() : 0;
}

std::size_t HttpServer::connections() const { return registry_->open; }

void HttpServer::start() {
  asio::co_spawn(ioc_, accept_loop(), asio::detached);
}

void HttpServer::stop() {
  stopping_ = true;
  boost::system::error_code ec;
  if (acceptor_) acceptor_->close(ec);
  for (auto& c : registry_->live) c.stream.socket().close(ec);
}

void HttpServer::set_allowed_origins(std::vector<std::string> origins) {
  allowed_origins_ = std::move(origins);
}

bool HttpServer::origin_allowed(std::string_view origin) const {
  return std::find(allowed_origins_.begin(), allowed_origins_.end(), origin) != allowed_origins_.end();
}

asio::awaitable<void> HttpServer::accept_loop() {
  using Clock = std::chrono::steady_clock;
  asio::steady_timer pause_timer(ioc_);
  auto pause = limits_.accept_pause_min;
  // An episode of failed accepts is logged once when it starts and once when accepts have gone
  // through for a second since its last failure.
  std::uint64_t failures = 0;
  Clock::time_point last_failure;
  while (acceptor_ && acceptor_->is_open()) {
    auto [ec, socket] = co_await acceptor_->async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || stopping_) co_return;
      if (failures++ == 0) log::warning("accept failed: " + ec.message() + "; new connections wait while it lasts");
      last_failure = Clock::now();
      const bool starved = out_of_resources(ec);
      // A descriptor freed from a connection that waits for nothing lets the next accept succeed;
      // otherwise wait (growing pauses) for connections to end.
      if (starved && registry_->close_oldest_waiting()) continue;
      if (!starved && failures % 16 != 0) continue;  // a lone aborted handshake: go on at once
      pause_timer.expires_after(pause);
      co_await pause_timer.async_wait(use_tuple);
      pause = std::min(pause * 2, limits_.accept_pause_max);
      continue;
    }
    if (failures != 0 && Clock::now() - last_failure > std::chrono::seconds(1)) {
      log::info("Accepting connections again after " + std::to_string(failures) + " failed accepts");
      failures = 0;
      pause = limits_.accept_pause_min;
    }
    if (admit(socket)) asio::co_spawn(ioc_, serve(registry_, registry_->live.begin()), asio::detached);
  }
}

bool HttpServer::admit(tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return false;  // already gone
  const bool loopback = is_loopback(remote.address());
  Registry& reg = *registry_;
  if (!loopback) {
    auto peer = reg.peers.find(remote.address());
    if (peer != reg.peers.end() && peer->second.open >= limits_.max_connections_per_peer) {
      if (!peer->second.warned) {
        peer->second.warned = true;
        log::warning("Refusing connections from " + remote.address().to_string() + ": it holds " +
                     std::to_string(peer->second.open) + " already (the most one address may hold)");
      }
      socket.close(ec);
      return false;
    }
  }
  // Full: the oldest connection that waits for nothing makes room. When every one is busy with a
  // request, a newcomer from loopback is still let in (the desktop's pages), others are not.
  if (reg.open >= capacity_) {
    if (!full_logged_) {
      full_logged_ = true;
      log::warning("Holding " + std::to_string(reg.open) +
                   " connections, as many as the service takes at once; closing the oldest idle ones to make room");
    }
    if (!reg.close_oldest_waiting() && !loopback) {
      socket.close(ec);
      return false;
    }
  } else if (full_logged_ && reg.open < capacity_ / 2) {
    full_logged_ = false;
  }
  socket.set_option(tcp::no_delay(true), ec);  // answers stream in small pieces; no Nagle wait
  Connection& c = reg.live.emplace_front(std::move(socket), reg.deadlines);
  c.remote = remote;
  c.loopback = loopback;
  ++reg.open;
  if (!loopback) ++reg.peers[remote.address()].open;
  return true;
}

asio::awaitable<void> HttpServer::serve(std::shared_ptr<Registry> registry, ConnectionRef conn) {
  struct Unlink {
    Registry& reg;
    ConnectionRef c;
    bool done = false;
    void now() { if (!done) { reg.erase(c); done = true; } }
    ~Unlink() { now(); }
  } unlink{*registry, conn};
  boost::system::error_code ec;
  beast::tcp_stream& stream = conn->stream;
  tcp::socket& socket = stream.socket();
  DeadlineWatch::Entry& watch = conn->watch;
  const tcp::endpoint remote = conn->remote;

  beast::flat_buffer buffer;
  std::string head_out;  // each answer's head, written here (its room kept for the next answer)
  std::string path, query;
  bool first = true;
  while (!stopping_) {
    // The next request: its first byte within the keep-alive time (the header time for the first
    // request), then its headers within the header time, then its body with steady progress.
    conn->waiting = true;
    if (buffer.size() == 0) {
      watch.expires_after(first ? limits_.header_timeout : limits_.keepalive_timeout);
      auto [fec, fn] = co_await socket.async_read_some(buffer.prepare(FIRST_READ_BYTES), use_tuple);
      if (fec) co_return;  // closed by the peer, idle too long, or closed to make room
      buffer.commit(fn);
    }
    first = false;
    http::request_parser<GrowingBody> parser;
    parser.header_limit(MAX_HEADER_BYTES);
    parser.body_limit(MAX_BODY_BYTES);
    // The head, parsed from what is buffered and read only while it is incomplete (a request that
    // came whole in the first read is parsed without another trip through the loop).
    watch.expires_after(limits_.header_timeout);
    beast::error_code rec;
    for (;;) {
      if (buffer.size() > 0) {
        const std::size_t used = parser.put(buffer.data(), rec);
        buffer.consume(used);
        if (rec == http::error::need_more) rec = {};
        if (rec || parser.is_header_done()) break;
        if (used > 0 && buffer.size() > 0) continue;
      }
      auto [hec, hn] = co_await socket.async_read_some(buffer.prepare(FIRST_READ_BYTES), use_tuple);
      buffer.commit(hn);
      if (hec == asio::error::eof) {
        if (hn > 0) continue;
        if (parser.got_some()) parser.put_eof(rec);
        else rec = http::error::end_of_stream;
        if (!rec) rec = http::error::partial_message;  // a head cut short
        break;
      }
      if (hec) {
        rec = hec;
        break;
      }
    }
    if (!rec) conn->waiting = false;

    // Who may send this request is decided from its line and headers, before any of its body is
    // read or any room is taken for it.
    Admission admitted;
    if (!rec && admission_) {
      admitted = admission_(parser.get().base(), remote);
      if (admitted.refusal) {
        if (admitted.delay.count() > 0) {
          asio::steady_timer wait(ioc_);
          wait.expires_after(admitted.delay);
          watch.expires_never();  // the head is in; only the slowed refusal's own wait runs now
          co_await wait.async_wait(use_tuple);
          if (stopping_ || !stream.socket().is_open()) co_return;
        }
        Response& refusal = *admitted.refusal;
        refusal.version(parser.get().version());
        refusal.keep_alive(false);
        watch.expires_after(std::chrono::seconds(10));
        co_await http::async_write(socket, refusal, use_tuple);
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
    }
    if (!rec && !parser.is_done()) {
      // The body: each read within the gap bound, and the whole at no less than the minimum rate
      // once its grace is over.
      registry->body_begin(conn);
      const auto began = std::chrono::steady_clock::now();
      std::uint64_t received = 0;
      while (!rec && !parser.is_done()) {
        const auto at_rate = began + limits_.body_rate_grace +
                             std::chrono::milliseconds(received * 1000 / std::max<std::uint64_t>(1, limits_.body_min_rate));
        const auto gap = std::chrono::steady_clock::now() + limits_.body_progress_timeout;
        watch.expires_at(std::min<std::chrono::steady_clock::time_point>(at_rate, gap));
        // What is buffered already is parsed here; the rest is read as it comes.
        beast::error_code bec;
        std::size_t bn = 0;
        if (buffer.size() > 0) {
          bn = parser.put(buffer.data(), bec);
          buffer.consume(bn);
          if (bec == http::error::need_more) bec = {};
        }
        if (!bec && bn == 0 && !parser.is_done()) {
          auto [aec, an] = co_await http::async_read_some(socket, buffer, parser, use_tuple);
          bec = aec;
          bn = an;
        }
        rec = bec;
        if (conn->body_closed) co_return;  // closed to make room for others
        received += bn;
        registry->body_grew(conn, parser.get().body().capacity());
        registry->make_body_room(limits_.max_body_bytes_in_flight);
        if (conn->body_closed) co_return;
      }
      registry->body_end(conn);
    }
    if (rec) {
      Response refusal;
      if (rec == http::error::body_limit) {
        refusal = detail_response(http::status::payload_too_large, "Request body too large");
      } else if (rec == http::error::header_limit) {
        refusal = detail_response(http::status::request_header_fields_too_large, "Request header too large");
      } else if (rec == http::error::end_of_stream || rec == asio::error::operation_aborted ||
                 rec == beast::error::timeout || rec == asio::error::connection_reset ||
                 rec == asio::error::eof || !stream.socket().is_open()) {
        co_return;
      } else {
        refusal = detail_response(http::status::bad_request, "Malformed request");
      }
      refusal.keep_alive(false);
      watch.expires_after(std::chrono::seconds(10));
      co_await http::async_write(socket, refusal, use_tuple);
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    auto read = parser.release();
    Request req(std::move(read.base()), std::move(read.body()));
    std::string_view target = req.target();
    size_t q = target.find('?');
    // Path and query go into the connection's own strings, lent to the handler and taken back.
    path.assign(target.substr(0, q));
    query.assign(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1));

    const std::string_view origin = req[http::field::origin];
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
      // The request's read deadline ends here: a handler that takes the connection over starts
      // with none and sets its own.
      watch.expires_never();
      Exchange ex{req, stream, remote, std::move(path), std::move(query)};
      try {
        res = co_await (*h)(ex);
      } catch (const std::exception& e) {
        log::error("Error handling " + ex.path + ": " + e.what());
        res = detail_response(http::status::internal_server_error, "Internal Server Error");
      }
      taken_over = ex.taken_over;
      path = std::move(ex.path);
      query = std::move(ex.query);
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
    if (!admitted.set_cookie.empty()) res->set(http::field::set_cookie, admitted.set_cookie);
    if (cors) {
      res->set(http::field::access_control_allow_origin, origin);
      res->set(http::field::access_control_allow_credentials, "true");
      res->set(http::field::vary, "Origin");
    }
    res->version(req.version());
    res->keep_alive(req.keep_alive());
    watch.expires_after(limits_.write_timeout);
    boost::system::error_code wec;
    if (res->chunked()) {
      auto [cec, cn] = co_await http::async_write(socket, *res, use_tuple);
      wec = cec;
    } else {
      write_head(head_out, *res);
      const std::array<asio::const_buffer, 2> out{asio::buffer(head_out), asio::buffer(res->body())};
      auto [sec, sn] = co_await asio::async_write(socket, out, use_tuple);
      wec = sec;
    }
    if (wec || !res->keep_alive()) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

}  // namespace orvalin::net
