/*
 * Wraps the synchronous HTTP client for short requests to this computer and turns answer bodies
 * into JSON, reporting failure as nullopt.
 */
#include "launcher/local_http.hpp"

#include "base/utf8.hpp"
#include "net/http_sync_client.hpp"

#include <boost/json/parse.hpp>

namespace orvalin::launcher {

std::optional<LocalAnswer> local_get(unsigned short port, std::string_view target, std::chrono::milliseconds timeout) {
  net::HttpSyncRequest rq;
  rq.method = "GET";
  rq.host = "127.0.0.1";
  rq.port = std::to_string(port);
  rq.target = std::string(target);
  rq.timeout = timeout;
  rq.max_response_body = MAX_LOCAL_ANSWER_BYTES;
  auto res = net::http_sync_request(rq);
  // Only an incomplete exchange counts as no answer; an error status such as 404 is returned for
  // the caller to judge.
  if (!res.completed) return std::nullopt;
  return LocalAnswer{res.status, std::move(res.body)};
}

std::optional<boost::json::value> parse_json_lenient(std::string_view body) {
  boost::system::error_code ec;
  // Boost.JSON rejects invalid UTF-8 by default, so without the filtering one stray byte would
  // lose the whole answer.
  auto value = boost::json::parse(utf8::drop_invalid(body), ec);
  if (ec) return std::nullopt;
  return value;
}

}  // namespace orvalin::launcher
