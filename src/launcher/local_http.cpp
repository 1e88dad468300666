#include "launcher/local_http.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

namespace orvalin::launcher {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<LocalAnswer> local_get(unsigned short port, std::string_view target, std::chrono::milliseconds timeout) {
  asio::io_context ioc{1};
  tcp::socket socket(ioc);
  http::request<http::empty_body> req{http::verb::get, std::string(target), 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::connection, "close");
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(MAX_LOCAL_ANSWER_BYTES);
  parser.header_limit(16 * 1024);
  bool done = false;

  socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), [&](boost::system::error_code ec) {
    if (ec) return;
    http::async_write(socket, req, [&](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      http::async_read(socket, buffer, parser, [&](boost::system::error_code ec, std::size_t) { done = !ec; });
    });
  });
  ioc.run_for(timeout);
  if (!ioc.stopped()) {
    // Time is up: close the socket and let the aborted handlers finish before the locals go away.
    boost::system::error_code ignored;
    socket.close(ignored);
    ioc.restart();
    ioc.run();
    return std::nullopt;
  }
  if (!done) return std::nullopt;
  auto res = parser.release();
  return LocalAnswer{res.result_int(), std::move(res.body())};
}

std::optional<boost::json::value> parse_json_lenient(std::string_view body) {
  std::string clean;
  clean.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    const auto c = static_cast<unsigned char>(body[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= body.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(body[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values above U+10FFFF are not UTF-8 either.
      unsigned cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(body[i + k]) & 0x3F);
      const unsigned min[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) clean.append(body.substr(i, len));
    i += ok ? len : 1;
  }
  boost::system::error_code ec;
  auto value = boost::json::parse(clean, ec);
  if (ec) return std::nullopt;
  return value;
}

}  // namespace orvalin::launcher
