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

class HttpClient {
 public:
  // `base_url`: "http(s)://host[:port][/prefix]"; request targets are appended to the prefix.
  HttpClient(boost::asio::any_io_executor ex, std::string base_url, HttpTimeouts timeouts = {});
  ~HttpClient();

  // Sends `req` (its target relative to the base; Host and Content-Length are filled in) and reads
  // the whole reply. Throws boost::system::system_error when there is no reply.
  boost::asio::awaitable<HttpReply> request(Request req);

  // Streams the reply: `on_head` gets status and headers once, then `on_data` every piece of body as
  // received (chunked framing removed, content encoding kept). Either callback returning false
  // stops the transfer and closes the connection. Throws when there is no reply or the transfer
  // breaks. `cancel()` from the same loop aborts a running stream at once.
  boost::asio::awaitable<void> stream(Request req, std::function<bool(const HttpReply& head)> on_head,
                                      std::function<boost::asio::awaitable<bool>(std::string_view)> on_data);

  // Closes every connection and aborts transfers in progress, including connections still being
  // opened; a cancelled client makes no new connection.
  void cancel();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Inflates a gzip or zlib/deflate body; nullopt when it is corrupt or larger than `limit`.
std::optional<std::string> inflate_body(std::string_view encoded, std::string_view encoding,
                                        std::size_t limit = MAX_REPLY_BYTES);

}  // namespace orvalin::net
