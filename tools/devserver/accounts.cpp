/*
 * Keeps user accounts and interview sessions in memory and issues signed login tokens for them.
 * Registering or logging in ends in the same token-issuing step, which packs the username and an
 * expiry into a payload and signs it with a key held by the object. Verification recomputes that
 * signature, then checks revocation and expiry, and finally looks the user up, so a token is
 * useful only while its account is in the map. Sessions are tied to accounts only by the owner
 * string, which is not checked against the users.
 */
#include "accounts.hpp"

#include "base/clock.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"

#include <boost/json/parse.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

namespace orvalin::devserver {
namespace json = boost::json;

namespace {
// In seconds: 43200, added to the issue time to give the token's expiry.
constexpr double TOKEN_LIFETIME_S = 12 * 3600;

// Writes two characters per byte, high half first: 0xAF gives 10 and 15, hence "af".
std::string hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hex(md, sizeof md);
}

// Returns the raw digest bytes, which may include zeros, so the string is built with an explicit
// length and callers encode it before putting it in a token.
std::string hmac_sha256(const std::string& key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

bool valid_username(std::string_view u) {
  if (u.size() < 3 || u.size() > 64) return false;
  // The parameter is unsigned char because std::isalnum is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  return std::all_of(u.begin(), u.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '@';
  });
}
}  // namespace

// The result is twice as long as `bytes`: 16 gives 32 characters. Throws instead of returning
// predictable data when the generator fails.
std::string random_hex(std::size_t bytes) {
  std::string buf(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no randomness available");
  return hex(reinterpret_cast<const unsigned char*>(buf.data()), bytes);
}

Accounts::Accounts() : signing_key_(random_hex(32)) {}

// Every check runs before anything is stored, so a refusal leaves the accounts unchanged. On
// success `status` is 200 and `error` is left as the caller passed it.
std::optional<std::string> Accounts::register_user(std::string_view username, std::string_view password,
                                                   std::string_view display_name, std::string_view email,
                                                   int& status, std::string& error) {
  if (!valid_username(username)) {
    status = 400;
    error = "Username must be 3 to 64 letters, digits or _ . - @";
    return std::nullopt;
  }
  if (password.size() < 6 || password.size() > 256) {
    status = 400;
    error = "Password must be 6 to 256 characters";
    return std::nullopt;
  }
  if (display_name.size() > 128 || email.size() > 256) {
    status = 400;
    error = "Name or e-mail too long";
    return std::nullopt;
  }
  const std::string key(username);
  if (users_.count(key)) {
    status = 409;
    error = "That username is taken";
    return std::nullopt;
  }
  if (users_.size() >= MAX_USERS) {
    status = 507;
    error = "Too many accounts on the development server";
    return std::nullopt;
  }
  User u;
  u.username = key;
  u.display_name = display_name.empty() ? key : std::string(display_name);
  u.email = std::string(email);
  u.salt = random_hex(16);
  // login() must join salt and password in this same order, or no stored hash would match.
  u.password_hash = sha256_hex(u.salt + std::string(password));
  u.created_at = clock::unix_seconds();
  // `u` is moved from here, so the token is issued from the stored entry.
  auto& stored = users_[key] = std::move(u);
  status = 200;
  return issue_token(stored);
}

std::optional<std::string> Accounts::login(std::string_view username, std::string_view password) {
  auto it = users_.find(std::string(username));
  if (it == users_.end()) return std::nullopt;
  const std::string hash = sha256_hex(it->second.salt + std::string(password));
  // CRYPTO_memcmp takes one length for both buffers, so sizes are compared first; its running time
  // does not depend on where the hashes differ.
  if (hash.size() != it->second.password_hash.size() ||
      CRYPTO_memcmp(hash.data(), it->second.password_hash.data(), hash.size()) != 0)
    return std::nullopt;
  return issue_token(it->second);
}

std::string Accounts::issue_token(const User& u) const {
  json::object header{{"alg", "HS256"}, {"typ", "JWT"}};
  const double now = clock::unix_seconds();
  // The random `jti` keeps two tokens issued to one user within the same second distinct, so
  // revoking one leaves the other usable.
  json::object payload{{"sub", u.username},
                       {"name", u.display_name},
                       {"iat", static_cast<std::int64_t>(now)},
                       {"exp", static_cast<std::int64_t>(now + TOKEN_LIFETIME_S)},
                       {"jti", random_hex(8)}};
  const std::string signing_input =
      text::base64url_encode(json_text::compact(header)) + "." + text::base64url_encode(json_text::compact(payload));
  return signing_input + "." + text::base64url_encode(hmac_sha256(signing_key_, signing_input));
}

const User* Accounts::verify(std::string_view token) const {
  if (token.size() > 4096) return nullptr;
  const auto d1 = token.find('.');
  // For "a.b.c" the dots are at 1 and 3: "a.b" is the signed part, "c" the signature and "b" the
  // payload.
  const auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return nullptr;
  const std::string expected = text::base64url_encode(hmac_sha256(signing_key_, token.substr(0, d2)));
  const std::string_view given = token.substr(d2 + 1);
  if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0)
    return nullptr;
  if (std::find(revoked_.begin(), revoked_.end(), token) != revoked_.end()) return nullptr;
  // Decoding comes after the signature check, so the JSON parser sees only payloads signed with
  // this object's key.
  auto payload_text = text::base64url_decode(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload_text) return nullptr;
  boost::system::error_code ec;
  auto payload = json::parse(*payload_text, ec);
  if (ec || !payload.is_object()) return nullptr;
  const auto& o = payload.get_object();
  const auto* exp = o.if_contains("exp");
  const auto* sub = o.if_contains("sub");
  if (!exp || !exp->is_int64() || !sub || !sub->is_string()) return nullptr;
  if (static_cast<double>(exp->get_int64()) < clock::unix_seconds()) return nullptr;
  auto it = users_.find(std::string(sub->get_string()));
  // Points into the map; users are not erased, and std::map insertions do not move entries, so it
  // stays valid as long as this object.
  return it == users_.end() ? nullptr : &it->second;
}

void Accounts::revoke(std::string_view token) {
  if (revoked_.size() >= MAX_USERS) revoked_.erase(revoked_.begin());
  revoked_.emplace_back(token);
}

InterviewSession& Accounts::create_session(const std::string& owner, std::string title) {
  if (sessions_.size() >= MAX_SESSIONS) sessions_.erase(sessions_.begin());
  InterviewSession s;
  // The counter keeps ids distinct even if the random parts repeat. It is raised here first, so
  // the default title below uses the same number: "Interview 1" for the first session.
  s.session_id = random_hex(4) + "-" + std::to_string(++session_counter_) + "-" + random_hex(6);
  s.owner = owner;
  s.title = title.empty() ? "Interview " + std::to_string(session_counter_) : std::move(title);
  s.created_at = clock::unix_seconds();
  // Copied out because `s` is moved from in the next statement.
  auto id = s.session_id;
  return sessions_[id] = std::move(s);
}

// The pointers refer to map entries, so one dangles if create_session() later drops that session
// to make room.
std::vector<const InterviewSession*> Accounts::sessions_of(const std::string& owner) const {
  std::vector<const InterviewSession*> out;
  for (const auto& [id, s] : sessions_)
    if (s.owner == owner) out.push_back(&s);
  // Newest first; sessions with equal times come in no guaranteed order.
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->created_at > b->created_at; });
  return out;
}

// Leaves out the salt and password hash, so the object can go into a reply.
json::object Accounts::user_json(const User& u) {
  return {{"username", u.username}, {"display_name", u.display_name}, {"email", u.email}, {"created_at", u.created_at}};
}

json::object Accounts::session_json(const InterviewSession& s) {
  return {{"session_id", s.session_id}, {"id", s.session_id}, {"title", s.title}, {"created_at", s.created_at}};
}

}  // namespace orvalin::devserver
