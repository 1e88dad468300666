/*
 * Performs one blocking HTTP/1.1 call over plain TCP. Method, port and headers are checked before
 * a socket exists; then a coroutine connects, sends and reads on a private io_context while a
 * timer races it. Both share the result, the socket and a time-out flag by reference, which holds
 * because the loop drains before the function returns.
 */
#include "net/http_sync_client.hpp"
#include "base/names.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <charconv>
#include <optional>
#include <tuple>

namespace orvalin::net {
namespace {
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Errors come back as values in a tuple instead of being thrown, so a step can word its own
// message.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t MAX_RESPONSE_HEADER = 16 * 1024;

// The digits must use up the whole string and give 1 to 65535: "80" passes, while "", "0", "80x"
// and "65536" give nullopt.
std::optional<unsigned short> port_number(const std::string& port) {
  unsigned value = 0;
  const char* end = port.data() + port.size();
  auto [p, ec] = std::from_chars(port.data(), end, value);
  if (ec != std::errc{} || p != end || value < 1 || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

// 15000 ms reads "15 s", but 1500 ms stays "1500 ms", since whole seconds would drop the half.
std::string seconds_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

}  // namespace

HttpSyncResponse http_sync_request(const HttpSyncRequest& rq) {
  HttpSyncResponse out;
  const auto verb = http::string_to_verb(rq.method);
  if (verb == http::verb::unknown) {
    out.error = "unknown HTTP method " + rq.method;
    return out;
  }
  const auto port = port_number(rq.port);
  if (!port) {
    out.error = "invalid port '" + rq.port + "'";
    return out;
  }
  for (const auto& [name, value] : rq.headers) {
    // A CR or LF would end the header line early and turn the rest into further headers or body.
    if ((name + value).find_first_of("\r\n") != std::string::npos) {
      out.error = "header " + name + " contains a line break";
      return out;
    }
  }
  const std::string where = rq.host + ":" + rq.port;

  asio::io_context ioc(1);
  tcp::resolver resolver(ioc);
  tcp::socket socket(ioc);
  asio::steady_timer deadline(ioc);
  bool timed_out = false;

  deadline.expires_after(rq.timeout);
  deadline.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    timed_out = true;
    // Makes the operation the coroutine waits on finish with an error, so the coroutine can end
    // and the loop can drain.
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });

  auto exchange = [&]() -> asio::awaitable<void> {
    // An address needs no name lookup (and no lookup thread): the launcher's health checks and
    // the worker's uploads go to 127.0.0.1.
    boost::system::error_code cec, not_address;
    const auto address = asio::ip::make_address(rq.host, not_address);
    if (!not_address) {
      std::tie(cec) = co_await socket.async_connect(tcp::endpoint(address, *port), use_tuple);
    } else {
      auto [rec, endpoints] = co_await resolver.async_resolve(rq.host, rq.port, use_tuple);
      if (rec) {
        out.error = "resolve " + rq.host + ": " + rec.message();
        co_return;
      }
      std::tie(cec, std::ignore) = co_await asio::async_connect(socket, endpoints, use_tuple);
    }
    if (cec) {
      out.error = "connect " + where + ": " + cec.message();
      co_return;
    }

    http::request<http::string_body> req{verb, rq.target, 11};
    req.set(http::field::host, where);
    req.set(http::field::user_agent, "Orvalin");
    req.set(http::field::accept, "*/*");
    req.set(http::field::connection, "close");
    if (!rq.content_type.empty()) req.set(http::field::content_type, rq.content_type);
    // A caller's header replaces a default of the same name set above, and the last of two
    // duplicates wins.
    for (const auto& [name, value] : rq.headers) req.set(name, value);
    req.body() = rq.body;
    // Must follow the body assignment, since Content-Length is derived from the body's size.
    req.prepare_payload();

    auto [wec, wn] = co_await http::async_write(socket, req, use_tuple);
    if (wec) {
      out.error = "send to " + where + ": " + wec.message();
      co_return;
    }

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(MAX_RESPONSE_HEADER);
    parser.body_limit(rq.max_response_body);
    auto [ree, rn] = co_await http::async_read(socket, buffer, parser, use_tuple);
    if (ree == http::error::body_limit) {
      out.error = "answer from " + where + " larger than " + std::to_string(rq.max_response_body) + " bytes";
      co_return;
    }
    if (ree) {
      out.error = "read from " + where + ": " + ree.message();
      co_return;
    }
    auto& res = parser.get();
    // Reached once a whole message was parsed, whatever its status: a 404 counts as completed too.
    out.completed = true;
    out.status = res.result_int();
    out.reason = std::string(res.reason());
    out.content_type = std::string(res[http::field::content_type]);
    out.body = std::move(res.body());
  };

  asio::co_spawn(ioc, exchange(), [&](std::exception_ptr ep) {
    // Without this the pending timer would keep run() from returning until the deadline, even
    // after a quick answer.
    deadline.cancel();
    if (ep && out.error.empty() && !out.completed) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        out.error = e.what();
      }
    }
  });
  ioc.run();

  // Replaces the "operation aborted" kind of text left by the closed socket; an answer completed
  // just before the timer fired is kept.
  if (timed_out && !out.completed) {
    out.error = "no answer from " + where + " within " + seconds_text(rq.timeout);
  }
  return out;
}

}  // namespace orvalin::net
