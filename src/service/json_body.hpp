// Validation of JSON request bodies: a body that does not match its declared shape is refused
// with 422 and a {"detail": ...} that says what is wrong.
#pragma once
#include "net/http_util.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <variant>

namespace orvalin::service {

// The body as a JSON object, or the 422 answer to send.
std::variant<boost::json::object, net::Response> parse_object_body(const net::Request& req);

// A member that must be text when present; nullopt when absent or null. Sets `bad` when present
// with another type.
std::optional<std::string> optional_text(const boost::json::object& o, const char* name, bool& bad);

net::Response unprocessable(std::string what);

}  // namespace orvalin::service
