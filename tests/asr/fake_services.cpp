/*
 * Runs two scripted servers on the caller's io_context, so client code can be tested over real
 * loopback sockets. In each, the constructor starts an accept loop that spawns one serve()
 * coroutine per connection, which records what arrives and calls the test's callback. The
 * WebSocket side queues outgoing text for a single writer per connection, while the HTTP side
 * answers requests in turn. State is shared without locks, so one thread must run the io_context.
 * The destructors clear a shared flag, close the sockets and run the loop briefly so that
 * coroutines can finish.
 */
#include "fake_services.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cctype>
#include <deque>

namespace orvalin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Operations return their error code as the first tuple element instead of throwing, so the loops
// below can end quietly on a closed socket.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Header names differ in case between clients, so they are folded to lower case for lookup. A name
// that occurs twice keeps the value seen last.
template <class Fields>
std::map<std::string, std::string> header_map(const Fields& fields) {
  std::map<std::string, std::string> out;
  for (const auto& f : fields) out[lower(std::string(f.name_string()))] = std::string(f.value());
  return out;
}
}  // namespace

// ---- WebSocket service --------------------------------------------------------------------------

struct FakeWsService::Connection::Io {
  explicit Io(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::string> outgoing;
  bool writing = false;
};

FakeWsService::FakeWsService(asio::io_context& ioc)
    : ioc_(ioc), acceptor_(ioc, {asio::ip::make_address("127.0.0.1"), 0}), alive_(std::make_shared<bool>(true)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(ioc_, accept_loop(), asio::detached);
}

// The accept, serve and writer coroutines hold copies of `alive_`, so they can test the flag after
// resuming without reading a destroyed member. It has to be false before the sockets close, since
// closing is what wakes them.
FakeWsService::~FakeWsService() {
  *alive_ = false;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto& c : connections_) {
    if (c->io) beast::get_lowest_layer(c->io->ws).socket().close(ignored);
  }
  // Let the coroutines see their sockets closed before this object goes.
  run_for(ioc_, std::chrono::milliseconds(10));
}

std::string FakeWsService::base(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_);
}

int FakeWsService::open_connections() const {
  return static_cast<int>(std::count_if(connections_.begin(), connections_.end(), [](auto& c) { return c->open; }));
}

asio::awaitable<void> FakeWsService::accept_loop() {
  auto alive = alive_;
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (ec || !*alive) co_return;
    auto c = std::make_shared<Connection>();
    // Ids start at 1 and follow the accept order, so id n sits at index n - 1. Entries are not
    // removed, which keeps old ids valid after a close.
    c->id = static_cast<int>(connections_.size()) + 1;
    connections_.push_back(c);
    asio::co_spawn(ioc_, serve(c, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> FakeWsService::serve(std::shared_ptr<Connection> c, tcp::socket socket) {
  auto alive = alive_;
  ++attempts_;
  c->io = std::make_shared<Connection::Io>(std::move(socket));
  auto io = c->io;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // The upgrade request is read by hand as plain HTTP, so that its target and headers are recorded
  // even when the service then rejects it.
  auto [rec, rn] = co_await http::async_read(io->ws.next_layer(), buffer, req, use_tuple);
  if (rec || !*alive) co_return;
  c->target = std::string(req.target());
  c->headers = header_map(req);
  if (reject_status) {
    http::response<http::string_body> res{static_cast<http::status>(*reject_status), 11};
    res.body() = R"({"err_msg": "rejected"})";
    res.prepare_payload();
    co_await http::async_write(io->ws.next_layer(), res, use_tuple);
    boost::system::error_code ignored;
    io->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  auto [aec] = co_await io->ws.async_accept(req, use_tuple);
  if (aec || !*alive) co_return;
  c->open = true;
  c->opened_at = Clock::now();
  // Beast handles pings inside its read and does not return them as messages, so this callback,
  // run during async_read, is the place to count them.
  io->ws.control_callback([c](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++c->pings;
  });
  for (;;) {
    beast::flat_buffer message;
    auto [ec, n] = co_await io->ws.async_read(message, use_tuple);
    if (!*alive) co_return;
    if (ec) {
      c->open = false;
      co_return;
    }
    Received r{io->ws.got_binary(), beast::buffers_to_string(message.data()), Clock::now()};
    c->received.push_back(r);
    if (on_receive) on_receive(*c, c->received.back());
  }
}

asio::awaitable<void> FakeWsService::writer(std::shared_ptr<Connection> c) {
  auto alive = alive_;
  auto io = c->io;
  while (!io->outgoing.empty() && *alive) {
    // The text moves into the coroutine frame because the buffer passed to async_write must stay
    // valid until the write completes.
    std::string text = std::move(io->outgoing.front());
    io->outgoing.pop_front();
    io->ws.text(true);
    auto [ec, n] = co_await io->ws.async_write(asio::buffer(text), use_tuple);
    if (ec) break;
  }
  io->writing = false;
}

void FakeWsService::send_text(int id, std::string text) {
  auto c = connections_.at(static_cast<std::size_t>(id - 1));
  c->io->outgoing.push_back(std::move(text));
  // Beast allows one write at a time per stream. A running writer picks up the new text from the
  // queue, so another is started only after the last one has cleared `writing`.
  if (!c->io->writing) {
    c->io->writing = true;
    asio::co_spawn(ioc_, writer(c), asio::detached);
  }
}

void FakeWsService::close(int id, unsigned short code) {
  auto c = connections_.at(static_cast<std::size_t>(id - 1));
  auto io = c->io;
  asio::co_spawn(
      ioc_,
      [io, code]() -> asio::awaitable<void> {
        co_await io->ws.async_close(websocket::close_reason(code), use_tuple);
      },
      asio::detached);
}

void FakeWsService::drop(int id) {
  auto c = connections_.at(static_cast<std::size_t>(id - 1));
  boost::system::error_code ignored;
  auto& s = beast::get_lowest_layer(c->io->ws).socket();
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
  c->open = false;
}

// ---- HTTP service -------------------------------------------------------------------------------

FakeHttpService::FakeHttpService(asio::io_context& ioc)
    : ioc_(ioc), acceptor_(ioc, {asio::ip::make_address("127.0.0.1"), 0}), alive_(std::make_shared<bool>(true)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(ioc_, accept_loop(), asio::detached);
}

FakeHttpService::~FakeHttpService() {
  *alive_ = false;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto& w : sockets_) {
    if (auto s = w.lock()) s->close(ignored);
  }
  run_for(ioc_, std::chrono::milliseconds(10));
}

std::string FakeHttpService::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

asio::awaitable<void> FakeHttpService::accept_loop() {
  auto alive = alive_;
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (ec || !*alive) co_return;
    asio::co_spawn(ioc_, serve(++connections_, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> FakeHttpService::serve(int id, tcp::socket socket) {
  auto alive = alive_;
  auto s = std::make_shared<tcp::socket>(std::move(socket));
  // A weak pointer lets a finished connection's socket go with its coroutine; the destructor
  // closes just those still in use.
  sockets_.push_back(s);
  // Outlives the single request: bytes read past one message stay here for the next on a
  // kept-alive connection.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message, so each request gets a new one. The limit of 64 MiB replaces
    // Beast's default of 1 MiB for request bodies.
    http::request_parser<http::string_body> parser;
    parser.body_limit(64u * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(*s, buffer, parser, use_tuple);
    if (ec || !*alive) co_return;
    auto req = parser.release();
    Request r{id, std::string(req.method_string()), std::string(req.target()), header_map(req), req.body()};
    requests_.push_back(r);
    if (hang) {
      // No answer: wait until the client gives up and closes, or the service goes.
      char byte;
      co_await s->async_read_some(asio::buffer(&byte, 1), use_tuple);
      co_return;
    }
    Reply reply = respond ? respond(r) : Reply{};
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = reply.body;
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(*s, res, use_tuple);
    if (wec || !*alive || !req.keep_alive()) co_return;
  }
}

}  // namespace orvalin::testing
