/*
 * Turns a request body into a JSON object or a ready 422 answer, and reads optional text members
 * from such an object.
 */
#include "service/json_body.hpp"
#include "base/names.hpp"

#include <boost/json/parse.hpp>

namespace orvalin::service {

net::Response unprocessable(std::string what) {
  return net::detail_response(http::status::unprocessable_entity, what);
}

std::variant<boost::json::object, net::Response> parse_object_body(const net::Request& req) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(req.body(), ec);
  // An empty body ends here too, since it is a parse error.
  if (ec) return unprocessable("Body must be a JSON object: " + ec.message());
  if (!v.is_object()) return unprocessable("Body must be a JSON object");
  return std::move(v.get_object());
}

// `bad` is set but never cleared, so one flag, started false, can cover several members.
std::optional<std::string> optional_text(const boost::json::object& o, const char* name, bool& bad) {
  const auto* v = o.if_contains(name);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return std::string(v->get_string());
}

}  // namespace orvalin::service
