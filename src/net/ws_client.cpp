#include "net/ws_client.hpp"
#include "base/names.hpp"
#include "net/tls_context.hpp"
#include "net/ws_frame.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

namespace orvalin::net {
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace ws_error {
namespace {
class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "orvalin.websocket"; }
  std::string message(int ev) const override {
    switch (static_cast<code>(ev)) {
      case code::invalid_url: return "invalid WebSocket URL";
      case code::unsupported_scheme: return "unsupported URL scheme (ws:// or wss:// expected)";
      case code::open_timeout: return "timed out during opening handshake";
      case code::pong_timeout: return "keepalive ping timeout";
      case code::write_timeout: return "write timed out (peer not reading)";
      case code::not_open: return "connection is not open";
      case code::aborted: return "connection aborted";
    }
    return "websocket error";
  }
};
}  // namespace

const boost::system::error_category& category() {
  static const Category c;
  return c;
}

error_code make_error_code(code c) { return {static_cast<int>(c), category()}; }
}  // namespace ws_error

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The layer under the WebSocket stream through which every byte to the peer goes: the stream's
// own writes (messages, pings, the pongs and close replies it sends while reading) and the
// client's pre-framed binary messages. Each write goes out whole before the next begins, so no
// frame can cut into another; writes that meet a busy layer wait their turn in order.
template <class Next>
class WriteGate {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit WriteGate(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Writes all of `buffers` (a partial write would let another writer in mid-frame).
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(WriteOp<Buffers>{*this, buffers}, token, next_);
  }

 private:
  template <class Buffers>
  struct WriteOp {
    WriteGate& gate;
    Buffers buffers;
    enum { starting, turn_given, writing } state = starting;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      switch (state) {
        case starting:
          if (gate.busy_) {
            state = turn_given;
            gate.waiting_.emplace_back(std::move(self));
            return;
          }
          gate.busy_ = true;
          [[fallthrough]];
        case turn_given:
          state = writing;
          asio::async_write(gate.next_, buffers, std::move(self));
          return;
        case writing:
          gate.hand_on();
          self.complete(ec, n);
          return;
      }
    }
  };

  // The turn passes to the longest waiting write, if any (which then skips the busy check).
  void hand_on() {
    if (waiting_.empty()) {
      busy_ = false;
      return;
    }
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    asio::post(next_.get_executor(), std::move(next));
  }

  Next next_;
  bool busy_ = false;
  std::deque<asio::any_completion_handler<void()>> waiting_;
};

// The WebSocket stream's closing of the layers under it, passed through the gate.
template <class Next>
void teardown(beast::role_type role, WriteGate<Next>& gate, error_code& ec) {
  using websocket::teardown;
  teardown(role, gate.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(beast::role_type role, WriteGate<Next>& gate, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, gate.next_layer(), std::forward<Handler>(handler));
}

using PlainWs = websocket::stream<WriteGate<beast::tcp_stream>>;
using TlsWs = websocket::stream<WriteGate<beast::ssl_stream<beast::tcp_stream>>>;

// Mask keys for client frames (RFC 6455 5.3: unpredictable, from a strong source), drawn from
// OpenSSL's generator a few dozen at a time.
class MaskKeys {
 public:
  // False when the generator fails; `key` is then unchanged.
  bool next(unsigned char (&key)[4]) {
    if (used_ == sizeof(pool_)) {
      if (RAND_bytes(pool_, sizeof(pool_)) != 1) return false;
      used_ = 0;
    }
    std::memcpy(key, pool_ + used_, 4);
    used_ += 4;
    return true;
  }

 private:
  unsigned char pool_[256];
  std::size_t used_ = sizeof(pool_);
};

// Appends one final, masked binary frame holding `payload` to `out` (RFC 6455 5.2).
void append_binary_frame(std::vector<unsigned char>& out, std::string_view payload, const unsigned char (&key)[4]) {
  append_ws_frame_head(out, 0x2, payload.size(), true);  // opcode 2: binary
  out.insert(out.end(), key, key + 4);
  const std::size_t at = out.size();
  out.resize(at + payload.size());
  unsigned char* p = out.data() + at;
  for (std::size_t i = 0; i < payload.size(); ++i) p[i] = static_cast<unsigned char>(payload[i]) ^ key[i & 3];
}

// A FIFO turn for writers: one message in flight, the rest wait in call order.
class WriteTurns {
 public:
  explicit WriteTurns(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  asio::awaitable<bool> acquire() {
    if (!busy_) {
      busy_ = true;
      co_return true;
    }
    auto w = std::make_shared<Waiter>(ex_);
    waiters_.push_back(w);
    co_await w->timer.async_wait(use_tuple);
    if (w->granted) co_return true;
    std::erase(waiters_, w);  // woken by cancellation of this task, not by a hand-over
    co_return false;
  }

  // Gives the turn on when the scope of a writer that acquired it ends.
  struct Held {
    WriteTurns& turns;
    ~Held() { turns.release(); }
  };

  void release() {
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  asio::any_io_executor ex_;
  bool busy_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}
}  // namespace

class WsClient::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(asio::any_io_executor ex)
      : ex_(ex), turns_(ex), ping_timer_(ex), pong_timer_(ex), write_watch_(ex) {}

  asio::awaitable<error_code> open(std::string url, Options options);
  asio::awaitable<error_code> read(Message& out);
  asio::awaitable<error_code> send(const void* data, std::size_t size, bool binary);
  asio::awaitable<error_code> send_binaries(std::span<const std::string_view> messages);
  asio::awaitable<error_code> close(websocket::close_code code);
  void abort();
  bool is_open() const;
  websocket::close_reason reason() const;

 private:
  struct Resolving {
    explicit Resolving(const asio::any_io_executor& ex) : resolver(ex), wake(ex) {}
    tcp::resolver resolver;
    asio::steady_timer wake;
    error_code ec;
    tcp::resolver::results_type results;
    bool done = false;
  };

  template <class F>
  decltype(auto) with_ws(F&& f) {
    if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&ws_)) return f(**p);
    return f(*std::get<std::unique_ptr<TlsWs>>(ws_));
  }
  bool has_ws() const { return !std::holds_alternative<std::monostate>(ws_); }
  beast::tcp_stream* lowest() {
    if (!has_ws()) return nullptr;
    return with_ws([](auto& ws) { return &beast::get_lowest_layer(ws); });
  }

  template <class Ws>
  asio::awaitable<error_code> upgrade(Ws& ws, const std::string& host_header, const std::string& target,
                                      std::chrono::steady_clock::time_point deadline);
  asio::awaitable<void> keepalive(std::shared_ptr<Impl> self);
  void stop_keepalive();
  // Drops the connection for `why`, which pending and later operations report.
  void fail_link(ws_error::code why);
  void on_control(websocket::frame_type kind, std::string_view payload);
  // Drops the link when the write under way has run past its deadline; otherwise waits for that
  // write's deadline, or stops until the next write when none is under way.
  void start_write_clock();
  void arm_write_watch(std::chrono::steady_clock::time_point at);

  asio::any_io_executor ex_;
  Options options_;
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws_;
  std::shared_ptr<Resolving> resolving_;
  beast::flat_buffer read_buffer_;
  WriteTurns turns_;
  asio::steady_timer ping_timer_;
  asio::steady_timer pong_timer_;
  std::string ping_payload_;
  websocket::ping_data ping_data_;
  std::uint64_t ping_count_ = 0;
  bool awaiting_pong_ = false;
  bool keepalive_stopped_ = false;
  bool opened_ = false;
  bool aborted_ = false;
  error_code failure_;  // why the link was dropped by this side (pong time-out)
  // One watch for every write's deadline instead of a timer per write (a hundred PCM frames a
  // second): it fires at most once per write_timeout while writes go on.
  asio::steady_timer write_watch_;
  bool write_watch_armed_ = false;
  std::optional<std::chrono::steady_clock::time_point> write_started_;  // of the write under way
  MaskKeys mask_keys_;
  std::vector<unsigned char> frames_;  // the frames of `send_binaries`, kept for the next call
};

asio::awaitable<error_code> WsClient::Impl::open(std::string url, Options options) {
  options_ = std::move(options);
  if (opened_ || has_ws()) co_return ws_error::code::not_open;
  if (aborted_) co_return ws_error::code::aborted;
  const auto deadline = std::chrono::steady_clock::now() + options_.open_timeout;

  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->host_type() == boost::urls::host_type::none || parsed->encoded_host_address().empty())
    co_return ws_error::code::invalid_url;
  const auto& u = *parsed;
  const std::string scheme = u.scheme();
  bool tls;
  if (scheme == "ws") tls = false;
  else if (scheme == "wss") tls = true;
  else co_return ws_error::code::unsupported_scheme;
  const std::string host = u.host_address();
  const std::string port = u.has_port() ? std::string(u.port()) : (tls ? "443" : "80");
  const std::string host_header(u.encoded_host_and_port());
  std::string target(u.encoded_target());
  if (target.empty() || target.front() != '/') target.insert(0, "/");

  // Resolution cannot be cancelled mid-way on every platform, so it is raced against the
  // deadline and abandoned when late.
  auto r = std::make_shared<Resolving>(ex_);
  resolving_ = r;
  r->wake.expires_at(deadline);
  r->resolver.async_resolve(host, port, [r](const error_code& ec, tcp::resolver::results_type res) {
    r->ec = ec;
    r->results = std::move(res);
    r->done = true;
    r->wake.cancel();
  });
  co_await r->wake.async_wait(use_tuple);
  resolving_.reset();
  if (aborted_) co_return ws_error::code::aborted;
  if (!r->done) {
    r->resolver.cancel();
    co_return ws_error::code::open_timeout;
  }
  if (r->ec) co_return r->ec;

  if (tls) {
    auto ctx = options_.tls_context ? options_.tls_context : default_tls_context();
    ws_ = std::make_unique<TlsWs>(ex_, *ctx);
  } else {
    ws_ = std::make_unique<PlainWs>(ex_);
  }
  beast::tcp_stream& tcp_layer = *lowest();
  tcp_layer.expires_at(deadline);
  auto [cec, ep] = co_await tcp_layer.async_connect(r->results, use_tuple);
  if (aborted_) co_return ws_error::code::aborted;
  if (cec == beast::error::timeout) co_return ws_error::code::open_timeout;
  if (cec) co_return cec;
  error_code ignored;
  tcp_layer.socket().set_option(tcp::no_delay(true), ignored);

  error_code ec;
  if (tls) {
    auto& ws = *std::get<std::unique_ptr<TlsWs>>(ws_);
    auto& tls_layer = ws.next_layer().next_layer();
    if (!is_ip_literal(host) && !SSL_set_tlsext_host_name(tls_layer.native_handle(), host.c_str()))
      co_return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    tls_layer.set_verify_callback(ssl::host_name_verification(host));
    auto [hec] = co_await tls_layer.async_handshake(ssl::stream_base::client, use_tuple);
    if (aborted_) co_return ws_error::code::aborted;
    if (hec == beast::error::timeout) co_return ws_error::code::open_timeout;
    if (hec) co_return hec;
    ec = co_await upgrade(ws, host_header, target, deadline);
  } else {
    ec = co_await upgrade(*std::get<std::unique_ptr<PlainWs>>(ws_), host_header, target, deadline);
  }
  if (aborted_) co_return ws_error::code::aborted;
  if (ec == beast::error::timeout) co_return ws_error::code::open_timeout;
  if (ec) co_return ec;

  opened_ = true;
  if (options_.ping_interval.count() > 0)
    asio::co_spawn(ex_, keepalive(shared_from_this()), asio::detached);
  co_return error_code{};
}

template <class Ws>
asio::awaitable<error_code> WsClient::Impl::upgrade(Ws& ws, const std::string& host_header,
                                                    const std::string& target,
                                                    std::chrono::steady_clock::time_point deadline) {
  // From here the WebSocket layer keeps its own time: the handshake gets what is left of the
  // opening time, later the same setting bounds the closing handshake.
  beast::get_lowest_layer(ws).expires_never();
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) co_return ws_error::code::open_timeout;
  websocket::stream_base::timeout t{};
  t.handshake_timeout = left;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.read_message_max(options_.max_message_bytes);
  ws.auto_fragment(false);
  auto headers = options_.headers;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "Orvalin/1.0");
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    on_control(kind, std::string_view(payload.data(), payload.size()));
  });
  auto [ec] = co_await ws.async_handshake(host_header, target, use_tuple);
  if (!ec) {
    t.handshake_timeout = options_.close_timeout;
    ws.set_option(t);
  }
  co_return ec;
}

void WsClient::Impl::on_control(websocket::frame_type kind, std::string_view payload) {
  if (kind == websocket::frame_type::pong && awaiting_pong_ && payload == ping_payload_) {
    awaiting_pong_ = false;
    pong_timer_.cancel();
  }
}

asio::awaitable<void> WsClient::Impl::keepalive(std::shared_ptr<Impl> self) {
  (void)self;  // keeps the stream alive for as long as the pings run
  while (!keepalive_stopped_) {
    ping_timer_.expires_after(options_.ping_interval);
    co_await ping_timer_.async_wait(use_tuple);
    if (keepalive_stopped_ || !is_open()) co_return;
    ping_payload_ = std::to_string(++ping_count_);
    awaiting_pong_ = true;
    // The pong's deadline runs from now: a ping stuck behind a write that the peer never reads
    // still fails the link in time.
    pong_timer_.expires_after(options_.pong_timeout);
    ping_data_ = websocket::ping_data(ping_payload_.data(), ping_payload_.size());
    with_ws([&](auto& ws) {
      ws.async_ping(ping_data_, [self](const error_code&) {});  // a broken link is reported to the reader
    });
    co_await pong_timer_.async_wait(use_tuple);
    if (keepalive_stopped_) co_return;
    if (awaiting_pong_) {
      fail_link(ws_error::code::pong_timeout);
      co_return;
    }
  }
}

void WsClient::Impl::fail_link(ws_error::code why) {
  if (!failure_) failure_ = why;
  error_code ignored;
  if (auto* l = lowest()) l->socket().close(ignored);
}

void WsClient::Impl::stop_keepalive() {
  keepalive_stopped_ = true;
  ping_timer_.cancel();
  pong_timer_.cancel();
}

asio::awaitable<error_code> WsClient::Impl::read(Message& out) {
  if (!opened_) co_return ws_error::code::not_open;
  auto self = shared_from_this();
  auto [ec, n] = co_await with_ws([&](auto& ws) { return ws.async_read(read_buffer_, use_tuple); });
  if (ec) {
    stop_keepalive();
    if (failure_) co_return failure_;
    if (aborted_) co_return ws_error::code::aborted;
    co_return ec;
  }
  out.binary = with_ws([](auto& ws) { return ws.got_binary(); });
  out.data = beast::buffers_to_string(read_buffer_.data());
  read_buffer_.consume(read_buffer_.size());
  co_return error_code{};
}

asio::awaitable<error_code> WsClient::Impl::send(const void* data, std::size_t size, bool binary) {
  if (!opened_) co_return ws_error::code::not_open;
  auto self = shared_from_this();
  if (!co_await turns_.acquire()) co_return asio::error::operation_aborted;
  WriteTurns::Held turn{turns_};
  if (failure_) co_return failure_;
  if (aborted_) co_return ws_error::code::aborted;
  start_write_clock();
  auto [ec, n] = co_await with_ws([&](auto& ws) {
    ws.binary(binary);
    return ws.async_write(asio::buffer(data, size), use_tuple);
  });
  write_started_.reset();
  if (ec && failure_) co_return failure_;
  co_return ec;
}

asio::awaitable<error_code> WsClient::Impl::send_binaries(std::span<const std::string_view> messages) {
  if (!opened_) co_return ws_error::code::not_open;
  if (messages.empty()) co_return error_code{};
  auto self = shared_from_this();
  if (!co_await turns_.acquire()) co_return asio::error::operation_aborted;
  WriteTurns::Held turn{turns_};
  if (failure_) co_return failure_;
  if (aborted_) co_return ws_error::code::aborted;
  // As the stream itself answers a write once the link is closed or failed; no data follows a
  // closing handshake this side has begun either.
  if (!is_open()) co_return asio::error::operation_aborted;
  frames_.clear();
  for (const std::string_view m : messages) {
    unsigned char key[4];
    if (!mask_keys_.next(key)) co_return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    append_binary_frame(frames_, m, key);
  }
  start_write_clock();
  // Straight to the layer under the stream: the stream's own writes pass the same gate.
  auto [ec, n] = co_await with_ws(
      [&](auto& ws) { return ws.next_layer().async_write_some(asio::buffer(frames_), use_tuple); });
  write_started_.reset();
  if (frames_.capacity() > 64 * 1024) std::vector<unsigned char>().swap(frames_);  // keep only a small buffer
  if (ec && failure_) co_return failure_;
  if (ec && aborted_) co_return ws_error::code::aborted;
  co_return ec;
}

// The write's deadline: past it the link is dropped, which completes the write with an error.
void WsClient::Impl::start_write_clock() {
  if (options_.write_timeout.count() <= 0) return;
  write_started_ = std::chrono::steady_clock::now();
  if (!write_watch_armed_) arm_write_watch(*write_started_ + options_.write_timeout);
}

void WsClient::Impl::arm_write_watch(std::chrono::steady_clock::time_point at) {
  write_watch_armed_ = true;
  write_watch_.expires_at(at);
  write_watch_.async_wait([weak = weak_from_this()](const error_code& ec) {
    auto impl = weak.lock();
    if (!impl) return;
    impl->write_watch_armed_ = false;
    if (ec || !impl->write_started_) return;
    const auto due = *impl->write_started_ + impl->options_.write_timeout;
    if (std::chrono::steady_clock::now() >= due) impl->fail_link(ws_error::code::write_timeout);
    else impl->arm_write_watch(due);
  });
}

asio::awaitable<error_code> WsClient::Impl::close(websocket::close_code code) {
  if (!opened_) co_return ws_error::code::not_open;
  auto self = shared_from_this();
  stop_keepalive();
  error_code ec;
  if (is_open()) {
    auto [cec] = co_await with_ws([&](auto& ws) { return ws.async_close(code, use_tuple); });
    ec = cec;
  }
  error_code ignored;
  if (auto* l = lowest()) l->socket().close(ignored);
  co_return ec;
}

void WsClient::Impl::abort() {
  aborted_ = true;
  stop_keepalive();
  if (resolving_) {
    resolving_->resolver.cancel();
    resolving_->wake.cancel();
  }
  error_code ignored;
  if (auto* l = lowest()) {
    l->cancel();
    l->socket().close(ignored);
  }
}

bool WsClient::Impl::is_open() const {
  if (!opened_ || !has_ws()) return false;
  if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&ws_)) return (*p)->is_open();
  return std::get<std::unique_ptr<TlsWs>>(ws_)->is_open();
}

websocket::close_reason WsClient::Impl::reason() const {
  if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&ws_)) return (*p)->reason();
  if (auto* p = std::get_if<std::unique_ptr<TlsWs>>(&ws_)) return (*p)->reason();
  return {};
}

// ---------------------------------------------------------------------------------------------

WsClient::WsClient(asio::any_io_executor executor) : impl_(std::make_shared<Impl>(std::move(executor))) {}

WsClient::~WsClient() { impl_->abort(); }

asio::awaitable<error_code> WsClient::open(std::string url, Options options) {
  auto impl = impl_;
  co_return co_await impl->open(std::move(url), std::move(options));
}

asio::awaitable<error_code> WsClient::read(Message& out) {
  auto impl = impl_;
  co_return co_await impl->read(out);
}

asio::awaitable<error_code> WsClient::send_text(std::string_view text) {
  auto impl = impl_;
  co_return co_await impl->send(text.data(), text.size(), false);
}

asio::awaitable<error_code> WsClient::send_binary(const void* data, std::size_t size) {
  auto impl = impl_;
  co_return co_await impl->send(data, size, true);
}

asio::awaitable<error_code> WsClient::send_binaries(std::span<const std::string_view> messages) {
  auto impl = impl_;
  co_return co_await impl->send_binaries(messages);
}

asio::awaitable<error_code> WsClient::close(websocket::close_code code) {
  auto impl = impl_;
  co_return co_await impl->close(code);
}

void WsClient::abort() { impl_->abort(); }

bool WsClient::is_open() const { return impl_->is_open(); }

websocket::close_reason WsClient::close_reason() const { return impl_->reason(); }

bool WsClient::normal_closure(const websocket::close_reason& reason) {
  const auto code = static_cast<std::uint16_t>(reason.code);
  return code == websocket::close_code::normal || code == websocket::close_code::going_away ||
         code == websocket::close_code::none || code == 1005;
}

}  // namespace orvalin::net
