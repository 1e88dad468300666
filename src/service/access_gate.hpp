// Who may talk to the local service. The service listens on every interface so that a phone on
// the same network can reach it, and it adds the signed-in user's token to every call it passes
// through; so every request is checked here before any route sees it:
//
// - Host: from loopback only an IP literal or "localhost"; from another device also this
//   machine's own name (that peer needs the key anyway). A page on a foreign site that re-points
//   its DNS name at this machine (DNS rebinding) still sends its own name as Host, and the machine's
//   own name (or NAME.local) can be re-pointed by whoever answers for it on the network.
// - Cross-site reads: a browser marks a request from another site (Sec-Fetch-Site, or an Origin
//   not our own); such a request to /api/... is refused, so the pass-through never adds the
//   signed-in user's token to a call another site made (an <img> or a link needs no CORS).
// - Origin: a browser sends Origin with every cross-site write and WebSocket upgrade; only the
//   service's own origins may change state or open the page socket.
// - Pairing key: a random key, kept across runs until the user forgets paired phones. Loopback peers need none; every other
//   peer must present it once as the query member "key" and then carries it in a cookie.
//
// - Wrong keys: each address's failed attempts are logged once a minute (with their count) and
//   their refusals slowed, so that guessing costs time.
//
// Threading: the service's event loop only (the record of failed attempts changes with each, and
// the key with "forget paired phones").
#pragma once
#include "net/http_util.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalin::service {

// Random bytes behind a pairing key (256 bits).
inline constexpr std::size_t PAIRING_KEY_BYTES = 32;
// The query member and the cookie that carry the key.
inline constexpr std::string_view PAIRING_QUERY_MEMBER = "key";
inline constexpr std::string_view PAIRING_COOKIE = "orvalin_key";

// A fresh key: PAIRING_KEY_BYTES from the OpenSSL random generator, base64url without padding
// (safe in a URL and a cookie as it stands). Throws when the generator fails.
std::string make_pairing_key();

// The key of this process: the one kept in the per-user folder (made and kept when there is
// none), read on first use, the same for the launcher's console line and the service. Thread-safe.
const std::string& process_pairing_key();
// Where the key is kept in a per-user folder.
std::filesystem::path pairing_key_file(const std::filesystem::path& data_dir);

// Equal length and bytes, in time that depends only on the length.
bool keys_equal(std::string_view a, std::string_view b);

using net::is_loopback;

// Whether a Host header value names this machine: an IPv4 literal, a bracketed IPv6 literal,
// "localhost", or one of `own_names` (case-insensitive), each with an optional port.
bool host_allowed(std::string_view host, const std::vector<std::string>& own_names);

// Whether the browser says another site made this request: Sec-Fetch-Site other than
// "same-origin" or "none" (typed in, bookmark), or an Origin that `own` does not accept.
bool cross_site(const net::RequestHead& req, bool origin_is_own);

// The query string without any `key` member (the key goes no further than the gate).
std::string query_without_key(std::string_view raw_query);

class AccessGate {
 public:
  // `own_origins`: the fixed own origins ("http://127.0.0.1:PORT", ...). `own_names`: this
  // machine's names as a Host may carry them.
  AccessGate(std::string key, std::vector<std::string> own_origins, std::vector<std::string> own_names);

  struct Verdict {
    std::optional<net::Response> refusal;  // set: answer this and route nothing
    bool set_cookie = false;               // the key came in the query: keep it in the cookie
    bool strip_key = false;                // the query carries a key member to remove
    std::chrono::milliseconds delay{0};    // send the refusal after this long (a wrong key)
  };

  // `path`: the target path; `query`: the raw query string.
  Verdict check(const net::RequestHead& req, const boost::asio::ip::address& peer, std::string_view path,
                std::string_view query) const;

  // An origin is the service's own when it is one of the fixed own origins, or when it names
  // exactly the (already accepted) Host the request was sent to.
  bool origin_own(std::string_view origin, std::string_view host) const;

  // "orvalin_key=...; Path=/; HttpOnly; SameSite=Strict"
  std::string cookie() const;
  const std::string& key() const { return key_; }
  // A new key ("forget paired phones"): phones holding the old one are refused from now on.
  void set_key(std::string key) { key_ = std::move(key); }

 private:
  // A wrong key from `peer`: logged once a minute per address, and the refusal's delay.
  std::chrono::milliseconds wrong_key(const boost::asio::ip::address& peer) const;

  std::string key_;
  std::vector<std::string> own_origins_;
  std::vector<std::string> own_names_;
  struct Attempts {
    std::chrono::steady_clock::time_point window;  // start of the minute being counted
    std::size_t count = 0;                          // failed attempts in it
    std::chrono::steady_clock::time_point next;     // when the next refusal may go out
  };
  mutable std::map<boost::asio::ip::address, Attempts> attempts_;
};

// Refusals of wrong keys from one address go out at most this often (a burst waits its turn, up
// to WRONG_KEY_MAX_DELAY).
inline constexpr std::chrono::milliseconds WRONG_KEY_SPACING{250};
inline constexpr std::chrono::milliseconds WRONG_KEY_MAX_DELAY{10000};

// The names a Host header may carry for this machine: gethostname() and the same with ".local".
std::vector<std::string> own_host_names();

}  // namespace orvalin::service
