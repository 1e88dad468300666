/*
 * Checks addresses by their text alone, without looking up names. endpoint_refusal gives the
 * reason a URL is turned down, or an empty string when it is accepted, and asks is_loopback_host
 * before it lets the plain scheme through. is_host_port is a separate yes-or-no check for a host
 * with an optional port.
 */
#include "asr/endpoints.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <cctype>

namespace orvalin::asr {

namespace {
bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}
}  // namespace

std::string endpoint_refusal(std::string_view url, std::string_view secure_scheme, std::string_view plain_scheme) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return "not an absolute URL";
  const auto& u = *parsed;
  if (u.host_type() == boost::urls::host_type::none || u.encoded_host().empty()) return "no host";
  if (u.has_userinfo()) return "user information is not allowed";
  if (u.has_query() || u.has_fragment()) return "a query or fragment is not allowed";
  const std::string scheme = u.scheme();
  if (scheme == secure_scheme) return {};
  if (scheme == plain_scheme) {
    // Brackets are not part of an IPv6 host address.
    if (is_loopback_host(u.host_address())) return {};
    return std::string(plain_scheme) + ":// is allowed only towards a loopback host";
  }
  return "scheme must be " + std::string(secure_scheme) + "://";
}

bool is_host_port(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  std::string_view host = s;
  std::string_view port;
  if (s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080" the bracket closes at index 4, leaving "::1" as host and ":8080" as rest.
    host = s.substr(1, close - 1);
    const auto rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return false;
  } else {
    // The split is at the first colon, so an IPv6 address without brackets fails: "::1" has an
    // empty host.
    const auto colon = s.find(':');
    if (colon != std::string_view::npos) {
      host = s.substr(0, colon);
      port = s.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (char c : host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    }
  }
  // At most five digits keeps stoul far from overflow; "70000" passes here and fails the 65535
  // limit below.
  if (port.size() > 5) return false;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return port.empty() || std::stoul(std::string(port)) <= 65535;
}

}  // namespace orvalin::asr
