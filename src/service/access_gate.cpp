/*
 * Decides whether a request is let in and builds the 403 answer when it is not. AccessGate::check
 * tests the Host header, then Origin, then cross-site requests under /api/, and last the pairing
 * key, which loopback peers skip; the first failing test fills the verdict's refusal. A right key
 * in the query asks for the cookie, so later requests can pass by cookie. A wrong one goes to
 * wrong_key, which returns the delay for the verdict. wrong_key updates attempts_ without a lock,
 * so calls of check on one gate must not overlap.
 */
#include "service/access_gate.hpp"
#include "base/names.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/log.hpp"
#include "platform/paths.hpp"
#include "platform/secure_random.hpp"
#include "service/pairing_key.hpp"

#include <openssl/crypto.h>

#include <boost/asio/ip/host_name.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

namespace orvalin::service {
namespace ip = boost::asio::ip;

namespace {

// One to five digits, so the empty port in "host:" is refused.
bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Splits "name[:port]" / "[v6][:port]"; false when the port part is not a port.
bool split_host(std::string_view host, std::string_view& name, bool& bracketed) {
  bracketed = false;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // "[::1]:8080" gives the name "::1" and leaves ":8080" as the rest.
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    bracketed = true;
    if (rest.empty()) return true;
    return rest.front() == ':' && all_digits(rest.substr(1));
  }
  // IPv6 without brackets fails here: "::1" splits at its first colon, and the ":1" left over is
  // no port.
  const size_t colon = host.find(':');
  name = host.substr(0, colon);
  if (colon == std::string_view::npos) return true;
  return all_digits(host.substr(colon + 1));
}

// The value of cookie `name` among every Cookie header of the request.
std::optional<std::string_view> cookie_value(const net::RequestHead& req, std::string_view name) {
  auto [first, last] = req.equal_range(http::field::cookie);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      const size_t eq = pair.find('=');
      // The first match wins. The view points into the request's own header, so it must not
      // outlive `req`.
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    }
  }
  return std::nullopt;
}

bool is_api_path(std::string_view path) {
  return path.rfind("/api/", 0) == 0 || path.rfind("/ws/", 0) == 0;
}

// Paths under /api/ and /ws/ get `detail`, others an HTML page. `page_text` enters the markup
// unescaped, so pass fixed text only.
net::Response refusal(std::string_view path, std::string_view detail, std::string_view page_text) {
  net::Response res;
  if (is_api_path(path)) {
    res = net::detail_response(http::status::forbidden, detail);
  } else {
    res = net::html_response(http::status::forbidden,
                             "<!doctype html><meta charset='utf-8'>"
                             "<meta name='viewport' content='width=device-width, initial-scale=1'>"
                             "<title>Orvalin: not allowed</title>"
                             "<style>body{font:16px/1.5 system-ui,sans-serif;margin:2rem auto;max-width:36rem;padding:0 1rem}</style>"
                             "<h3>Not allowed</h3><p>" + std::string(page_text) + "</p>");
  }
  // A stored refusal could otherwise be shown again after the device has paired.
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(false);
  return res;
}

}  // namespace

std::string make_pairing_key() {
  std::array<unsigned char, PAIRING_KEY_BYTES> raw{};
  if (!platform::secure_random(raw)) {
    throw std::runtime_error("the random generator could not make a pairing key");
  }
  std::string key = text::base64url_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  // Unlike a plain memset, this wipe is not optimised away; the encoded key lives on in the
  // returned string.
  OPENSSL_cleanse(raw.data(), raw.size());
  return key;
}

// The static is initialised once, even with several threads calling, so the whole process shares
// one key. An error from the store is only logged, and the key it returned is used all the same.
const std::string& process_pairing_key() {
  static const std::string key = [] {
    std::string error;
    std::string k = PairingKeyStore(pairing_key_file(platform::user_app_dir())).load_or_create(error);
    if (!error.empty()) log::warning("⚠️ The pairing key lasts this run only (" + error + "): phones pair again after a restart");
    return k;
  }();
  return key;
}

std::filesystem::path pairing_key_file(const std::filesystem::path& data_dir) { return data_dir / "pairing.key"; }

// The comparison takes the same time wherever the first difference lies, so timing gives away no
// more than the length.
bool keys_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Any literal address passes, since a browser sends the name from the page's URL and a rebound
// name therefore never looks like an address. Names must be localhost or one of `own_names`.
bool host_allowed(std::string_view host, const std::vector<std::string>& own_names) {
  std::string_view name;
  bool bracketed = false;
  if (!split_host(host, name, bracketed) || name.empty()) return false;
  boost::system::error_code ec;
  if (bracketed) {
    ip::make_address_v6(name, ec);
    return !ec;
  }
  ip::make_address_v4(name, ec);
  if (!ec) return true;
  if (text::iequals(name, "localhost")) return true;
  return std::any_of(own_names.begin(), own_names.end(), [&](const std::string& own) { return text::iequals(own, name); });
}

bool cross_site(const net::RequestHead& req, bool origin_is_own) {
  if (auto it = req.find("Sec-Fetch-Site"); it != req.end()) {
    const std::string_view site = it->value();
    // "none" is a visit the user started, such as a typed address. "same-site" is refused as well,
    // because it includes pages on another port of the same host.
    if (!text::iequals(site, "same-origin") && !text::iequals(site, "none")) return true;
  }
  // Browsers that leave out Sec-Fetch-Site are judged by Origin alone.
  return req.count(http::field::origin) && !origin_is_own;
}

// Drops every pair with the key's name and keeps the others in order: with K as that name,
// "a=1&K=x&b=2" becomes "a=1&b=2".
std::string query_without_key(std::string_view q) {
  std::string out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.substr(0, pair.find('=')) == PAIRING_QUERY_MEMBER) continue;
    if (!out.empty()) out.push_back('&');
    out.append(pair);
  }
  return out;
}

// "desk.lan" gives desk.lan, desk.lan.local, desk and desk.local. If the look-up fails the list is
// empty, which leaves literal addresses and localhost.
std::vector<std::string> own_host_names() {
  std::vector<std::string> names;
  boost::system::error_code ec;
  const std::string h = asio::ip::host_name(ec);
  if (!ec && !h.empty()) {
    names.push_back(h);
    names.push_back(h + ".local");
    // A fully qualified host name also answers to its first label.
    if (auto dot = h.find('.'); dot != std::string::npos) {
      names.push_back(h.substr(0, dot));
      names.push_back(h.substr(0, dot) + ".local");
    }
  }
  return names;
}

AccessGate::AccessGate(std::string key, std::vector<std::string> own_origins, std::vector<std::string> own_names)
    : key_(std::move(key)), own_origins_(std::move(own_origins)), own_names_(std::move(own_names)) {}

bool AccessGate::origin_own(std::string_view origin, std::string_view host) const {
  if (std::find(own_origins_.begin(), own_origins_.end(), origin) != own_origins_.end()) return true;
  return !host.empty() && text::iequals(origin, "http://" + std::string(host));
}

std::string AccessGate::cookie() const {
  // Without Expires or Max-Age the browser keeps the cookie for its session only.
  return std::string(PAIRING_COOKIE) + "=" + key_ + "; Path=/; HttpOnly; SameSite=Strict";
}

AccessGate::Verdict AccessGate::check(const net::RequestHead& req, const ip::address& peer, std::string_view path,
                                      std::string_view query) const {
  Verdict v;
  const std::string_view host = req[http::field::host];
  const bool loopback = is_loopback(peer);
  // Clients other than browsers may leave Host out; a browser always sends it, so the rebinding
  // case is covered. From loopback a name is never taken on trust: whoever answers for it on the
  // network can point it at 127.0.0.1 (a page at http://NAME.local:PORT would then be "own").
  static const std::vector<std::string> no_names;
  if (req.count(http::field::host) && !host_allowed(host, loopback ? no_names : own_names_)) {
    v.refusal = refusal(path, "Host not allowed",
                        "This address does not name this computer. Open Orvalin by its IP address or at localhost.");
    return v;
  }

  const bool upgrade = boost::beast::websocket::is_upgrade(req);
  const bool reads_only = req.method() == http::verb::get || req.method() == http::verb::head;
  const bool own_origin = !req.count(http::field::origin) || origin_own(req[http::field::origin], host);
  // A WebSocket upgrade is a GET, but browsers let any site open one and read the replies, so it
  // is held to the same rule as a write.
  if (!own_origin && (upgrade || !reads_only)) {
    v.refusal = refusal(path, "Origin not allowed",
                        "Another web site tried to use Orvalin. Only Orvalin's own pages may do this.");
    return v;
  }
  // A read another site made (an image, a link, a no-CORS fetch) would carry the user's token to
  // the answer server through the pass-through; none of Orvalin's pages makes one.
  if (path.rfind("/api/", 0) == 0 && cross_site(req, own_origin)) {
    v.refusal = refusal(path, "Cross-site request not allowed",
                        "Another web site tried to use Orvalin. Only Orvalin's own pages may do this.");
    return v;
  }

  const std::optional<std::string> given = net::query_param(query, PAIRING_QUERY_MEMBER);
  // Set before the loopback return, so a key in a local request's query is flagged too.
  v.strip_key = given.has_value();
  // Loopback skips the key but not the tests above, since a browser on this computer may be
  // showing another site's page.
  if (loopback) return v;

  if (given && keys_equal(*given, key_)) {
    v.set_cookie = true;
    return v;
  }
  const auto cookie = cookie_value(req, PAIRING_COOKIE);
  // A right cookie outweighs a wrong key in the query, and no wrong try is recorded.
  if (cookie && keys_equal(*cookie, key_)) return v;
  // A key was offered and is wrong (a device merely not paired yet offers none).
  if (given || cookie) v.delay = wrong_key(peer);
  v.refusal = refusal(path, "Pairing key required: open the phone address shown by Orvalin",
                      "This device is not paired with Orvalin. Open the phone address shown on the computer "
                      "running Orvalin (or scan its QR code on the interview page); it carries the pairing key.");
  return v;
}

// Gives each wrong try from a peer its own time slot and returns the wait until then. With spacing
// S, three tries at once from a peer with none pending wait 0, S and 2S, up to
// WRONG_KEY_MAX_DELAY.
std::chrono::milliseconds AccessGate::wrong_key(const ip::address& peer) const {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // Peers with slots still ahead are kept, or they would lose their delay. The sweep comes before
  // try_emplace so that it cannot remove the entry in use.
  if (attempts_.size() > 4096) {
    // Addresses quiet for a minute are forgotten; the record stays small whoever knocks.
    std::erase_if(attempts_, [&](const auto& a) { return now - a.second.window > std::chrono::minutes(1) && a.second.next < now; });
  }
  auto [it, fresh] = attempts_.try_emplace(peer);
  Attempts& a = it->second;
  if (fresh || now - a.window >= std::chrono::minutes(1)) {
    if (fresh) {
      log::warning("⚠️ Wrong pairing key from " + peer.to_string() +
                   "; its further tries are slowed and logged once a minute");
    } else if (a.count > 0) {
      log::warning("⚠️ Wrong pairing key from " + peer.to_string() + ": " + std::to_string(a.count) +
                   " more tries in the last minute");
    }
    a.window = now;
    a.count = 0;
  } else {
    // The try that opens a window is not counted. After five tries within a minute the count is 4,
    // reported when a later try opens the next window.
    ++a.count;
  }
  const auto at = std::max(now, a.next);
  a.next = at + WRONG_KEY_SPACING;
  // Rounded up: a delay cut down to whole milliseconds would send the refusal before its turn.
  return std::min(std::chrono::ceil<std::chrono::milliseconds>(at - now), WRONG_KEY_MAX_DELAY);
}

}  // namespace orvalin::service
