// Small helpers for HTTP answers shared by every route.
#pragma once
#include "base/names.hpp"
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvalin::net {
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
// A request's line and headers, whatever its body.
using RequestHead = http::request_header<>;

// JSON answer in compact form with UTF-8 kept.
Response json_response(http::status status, const boost::json::value& body);
// {"detail": message} with the given status: the one refusal shape of every local route.
Response detail_response(http::status status, std::string_view message);
Response html_response(http::status status, std::string body);
Response text_response(http::status status, std::string body, std::string_view content_type);

// Percent-decodes a URL component; nullopt for a malformed escape or an embedded NUL.
std::optional<std::string> percent_decode(std::string_view s);

// The value of `name` in a raw query string ("a=1&b=2"), percent-decoded, '+' as blank.
std::optional<std::string> query_param(std::string_view raw_query, std::string_view name);

// The URL without its query part and fragment, for log lines (a token may ride in the query).
std::string strip_query(std::string_view url);

// A Host header's host without its port: "example.org:8000" → "example.org",
// "[::1]:8000" → "[::1]" (an IPv6 literal keeps its brackets), "[::1]" and "example.org" as they are.
std::string_view host_without_port(std::string_view host);

// Content type for a file name's extension (lower-cased); "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view filename);

// 127.0.0.0/8, ::1, and IPv4 loopback written as an IPv4-mapped IPv6 address.
bool is_loopback(const asio::ip::address& address);

}  // namespace orvalin::net
