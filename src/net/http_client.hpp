// Coroutine HTTP/1.1 client for the answer server and the recognition services: http:// and
// https:// (system CA store, SNI), keep-alive connection reuse, a time-out per phase (connect,
// send, each wait for data), no redirect following, and replies either read whole (with gzip or
// deflate content encoding undone) or streamed piece by piece exactly as they arrive.
//
// Threading: a client lives on one event loop; any number of requests may run at once (each takes
// its own connection from the idle pool or opens one).
#pragma once
#include "net/http_util.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvalin::net {

struct HttpTimeouts {
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds send{30000};
  std::chrono::milliseconds read{30000};  // each wait for reply data
};

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // whole reply, content encoding undone
  std::string header(std::string_view name) const;  // case-insensitive, "" when absent
};

// Bound on a reply read whole.
inline constexpr std::size_t MAX_REPLY_BYTES = 64u * 1024 * 1024;
// Bound on a reply's status line and headers.
inline constexpr std::size_t MAX_REPLY_HEADER_BYTES = 64u * 1024;
// Kept-alive connections a client holds idle at most; a connection freed past it is closed.
inline constexpr std::size_t MAX_IDLE_CONNECTIONS = 64;

// A call passed on as it is: only these parts go out (with Host, User-Agent and Content-Length).
// The views must stay valid until the call ends.
struct ForwardCall {
  http::verb method = http::verb::get;
  std::string_view target;                // relative to the base, sent as given
  std::string_view authorization_prefix;  // written just before `authorization` ("Bearer ")
  std::string_view authorization;         // "" with an empty prefix: no Authorization header
  std::string_view content_type;          // "": none
  std::string_view body;                  // "": none
};

// What comes back of a passed-on call: nothing else of the reply is kept.
struct ForwardReply {
  int status = 0;
  std::string content_type;
  std::string body;  // content encoding undone
};

class HttpClient {
 public:
  // `base_url`: "http(s)://host[:port][/prefix]"; request targets are appended to the prefix.
  HttpClient(boost::asio::any_io_executor ex, std::string base_url, HttpTimeouts timeouts = {});
  ~HttpClient();

  // Sends `req` (its target relative to the base; Host and Content-Length are filled in) and reads
  // the whole reply. Throws boost::system::system_error when there is no reply.
  boost::asio::awaitable<HttpReply> request(Request req);

  // Sends `call` and reads the reply's status, Content-Type and body into `reply` (whose strings
  // keep their room from call to call), with the same retry rule and errors as `request`. The head
  // is written straight from the call's parts and the reply parsed without building a message.
  boost::asio::awaitable<void> forward(const ForwardCall& call, ForwardReply& reply);

  // Streams the reply: `on_head` gets status and headers once, then `on_data` every piece of body as
  // received (chunked framing removed, content encoding kept). Either callback returning false
  // stops the transfer and closes the connection. Throws when there is no reply or the transfer
  // breaks. `cancel()` from the same loop aborts a running stream at once.
  boost::asio::awaitable<void> stream(Request req, std::function<bool(const HttpReply& head)> on_head,
                                      std::function<boost::asio::awaitable<bool>(std::string_view)> on_data);

  // Closes every connection and aborts transfers in progress, including connections still being
  // opened; a cancelled client makes no new connection.
  void cancel();

  // The most idle connections kept for reuse (MAX_IDLE_CONNECTIONS unless set), and how many are
  // idle now.
  void set_max_idle(std::size_t n);
  std::size_t idle_connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Inflates a gzip or zlib/deflate body; nullopt when it is corrupt or larger than `limit`.
std::optional<std::string> inflate_body(std::string_view encoded, std::string_view encoding,
                                        std::size_t limit = MAX_REPLY_BYTES);

}  // namespace orvalin::net
