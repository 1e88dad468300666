/*
 * Builds ready-to-send HTTP responses and takes apart the text of requests: queries, escapes, host
 * values, file extensions and peer addresses. The functions keep no state between calls. JSON
 * answers and plain text ones each set their length from the finished body, and query lookup hands
 * its value to the percent decoder, so a malformed escape there looks the same as a missing
 * parameter.
 */
#include "net/http_util.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"

#include <algorithm>

namespace orvalin::net {

Response json_response(http::status status, const boost::json::value& body) {
  Response res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = json_text::compact(body);
  res.prepare_payload();
  return res;
}

Response detail_response(http::status status, std::string_view message) {
  boost::json::object o;
  o["detail"] = message;
  return json_response(status, o);
}

Response html_response(http::status status, std::string body) {
  return text_response(status, std::move(body), "text/html; charset=utf-8");
}

Response text_response(http::status status, std::string body, std::string_view content_type) {
  Response res{status, 11};
  res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Decodes in one pass, so "%2541" becomes "%41" and not "A". A cut-off escape, a non-hex digit or
// "%00" fails the whole string; '+' is left alone.
std::optional<std::string> percent_decode(std::string_view s) {
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist: "%41" has size 3 and passes at i = 0, "%4" has size 2 and fails.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char d = static_cast<char>(hi * 16 + lo);
    if (d == '\0') return std::nullopt;
    out.push_back(d);
    i += 2;
  }
  return out;
}

// The first pair with this name decides, even if its value fails to decode. Names are compared
// undecoded; "k" without '=' gives an empty string, not nullopt.
std::optional<std::string> query_param(std::string_view q, std::string_view name) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    if (k != name) continue;
    std::string v(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // Has to come before decoding, so that an escaped plus survives: "a+b%2Bc" gives "a b+c".
    std::replace(v.begin(), v.end(), '+', ' ');
    return percent_decode(v);
  }
  return std::nullopt;
}

std::string strip_query(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

// Brackets are kept, so "[::1]:80" gives "[::1]"; with no closing bracket the input comes back
// whole. The result is a view into the argument's characters.
std::string_view host_without_port(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  const size_t colon = host.find(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

std::string_view mime_type_for(std::string_view filename) {
  size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = text::ascii_lower(filename.substr(dot));
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".wav") return "audio/wav";
  return "application/octet-stream";
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_loopback()) return true;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return false;
}

}  // namespace orvalin::net
