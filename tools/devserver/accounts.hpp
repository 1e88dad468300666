// In-memory accounts and interview sessions of the development answer server.
//
// Passwords are kept as salted SHA-256; tokens are HS256 JWTs signed with a key drawn at start,
// so tokens die with the process. Not thread-safe: used from the server's one thread.
#pragma once
#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalin::devserver {

struct User {
  std::string username;
  std::string display_name;
  std::string email;
  std::string salt;
  std::string password_hash;
  double created_at = 0;
};

struct InterviewSession {
  std::string session_id;
  std::string owner;
  std::string title;
  double created_at = 0;
};

class Accounts {
 public:
  Accounts();

  // Refusal texts are returned in `error` with the HTTP status to answer.
  std::optional<std::string> register_user(std::string_view username, std::string_view password,
                                           std::string_view display_name, std::string_view email, int& status,
                                           std::string& error);
  // A token for the user, or nullopt for unknown user / wrong password.
  std::optional<std::string> login(std::string_view username, std::string_view password);
  // The user a token belongs to, when the token is ours, unexpired and not signed out.
  const User* verify(std::string_view token) const;
  void revoke(std::string_view token);

  InterviewSession& create_session(const std::string& owner, std::string title);
  std::vector<const InterviewSession*> sessions_of(const std::string& owner) const;

  static boost::json::object user_json(const User& u);
  static boost::json::object session_json(const InterviewSession& s);

  static constexpr std::size_t MAX_USERS = 10000;
  static constexpr std::size_t MAX_SESSIONS = 100000;

 private:
  std::string issue_token(const User& u) const;

  std::string signing_key_;
  std::map<std::string, User> users_;
  std::map<std::string, InterviewSession> sessions_;
  std::vector<std::string> revoked_;
  std::uint64_t session_counter_ = 0;
};

// Random bytes as lower-case hex.
std::string random_hex(std::size_t bytes);

}  // namespace orvalin::devserver
