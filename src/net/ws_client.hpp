// A WebSocket client for the links this program keeps to outside services: the answer server
// and the cloud recognizers.
//
// - ws:// and wss:// (TLS with the system's CA store, host-name check and SNI);
// - extra handshake headers; the whole opening (resolve, connect, TLS, upgrade) bounded by one
//   time-out;
// - keep-alive: a ping every `ping_interval`, the connection fails when its pong has not come
//   within `pong_timeout` of the ping being queued (pongs are seen while a `read` is pending, so a
//   client that pings must keep reading, as every link here does); the wait starts before the
//   ping is written, so a peer that stops reading is caught even while a write is stuck;
// - every write has a deadline (`write_timeout`): a peer that stops reading fails the link instead
//   of holding the writer until TCP gives up;
// - a bound on the size of one incoming message;
// - sends from several tasks go out whole and in the order of the calls (one write in flight).
//
// Threading: one event loop thread. Every operation must be called from the executor given to
// the constructor; nothing here takes a lock. Owners that hand the client to several tasks keep
// it in a shared_ptr so it outlives every operation under way.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvalin::net {

namespace ws_error {
enum class code {
  invalid_url = 1,     // the URL does not parse or has no host
  unsupported_scheme,  // neither ws:// nor wss://
  open_timeout,        // not open within the opening time-out
  pong_timeout,        // a ping went unanswered
  write_timeout,       // a write did not complete within its deadline
  not_open,            // the operation needs an open connection
  aborted,             // `abort` was called
};
const boost::system::error_category& category();
boost::system::error_code make_error_code(code c);
}  // namespace ws_error

struct WsClientOptions {
  std::vector<std::pair<std::string, std::string>> headers;  // added to the opening request
  using Duration = std::chrono::steady_clock::duration;
  Duration open_timeout = std::chrono::seconds(10);
  Duration ping_interval = std::chrono::seconds(20);  // zero: no keep-alive pings
  Duration pong_timeout = std::chrono::seconds(10);
  Duration write_timeout = std::chrono::seconds(10);  // zero: writes wait as long as TCP does
  Duration close_timeout = std::chrono::seconds(5);   // waiting for the peer's closing handshake
  std::size_t max_message_bytes = 16u * 1024 * 1024;  // larger incoming messages fail the link
  // TLS settings for wss://; the shared system-CA context when null.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
};

class WsClient {
 public:
  using Duration = std::chrono::steady_clock::duration;

  using Options = WsClientOptions;

  struct Message {
    std::string data;
    bool binary = false;
  };

  explicit WsClient(boost::asio::any_io_executor executor);
  ~WsClient();  // aborts a connection still open
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Opens the connection. An empty error code means it is open. A client is opened once.
  boost::asio::awaitable<boost::system::error_code> open(std::string url, Options options = {});

  // The next message. `boost::beast::websocket::error::closed` means the peer closed with a
  // closing handshake; `close_reason()` then holds its code. Only one read at a time.
  boost::asio::awaitable<boost::system::error_code> read(Message& out);

  // Sends one whole message; callers may overlap, messages go out in call order.
  boost::asio::awaitable<boost::system::error_code> send_text(std::string_view text);
  boost::asio::awaitable<boost::system::error_code> send_binary(const void* data, std::size_t size);
  // Sends each of `messages` as one binary message, all of them with one write to the socket
  // (several small messages made at once then cost one system call, not one each). Order and
  // turns as for the other sends: they go out together, between the messages of earlier and later
  // calls. Meant for small messages: they are copied once into the write.
  boost::asio::awaitable<boost::system::error_code> send_binaries(std::span<const std::string_view> messages);

  // Closing handshake, bounded by `close_timeout`; the socket is closed afterwards either way.
  boost::asio::awaitable<boost::system::error_code> close(
      boost::beast::websocket::close_code code = boost::beast::websocket::close_code::normal);

  // Drops the connection at once (or stops an opening under way); pending operations fail.
  void abort();

  bool is_open() const;
  // The close frame the peer sent, if any (code `none` otherwise).
  boost::beast::websocket::close_reason close_reason() const;

  // Whether a peer's close counts as an ordinary ending: 1000, 1001, or a close frame without a
  // status code.
  static bool normal_closure(const boost::beast::websocket::close_reason& reason);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvalin::net

template <>
struct boost::system::is_error_code_enum<orvalin::net::ws_error::code> : std::true_type {};
