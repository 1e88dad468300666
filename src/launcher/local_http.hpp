// A tiny HTTP client for the launcher's looks at a local service ("/health" on 127.0.0.1): one
// GET, one overall time-out, a bounded answer. Any thread may call it; each call has its own loop.
#pragma once
#include <boost/json/value.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvalin::launcher {

// Bound on the body of a local answer (the health answer is a few hundred bytes).
inline constexpr std::size_t MAX_LOCAL_ANSWER_BYTES = 64 * 1024;

struct LocalAnswer {
  unsigned status = 0;
  std::string body;
};

// GET http://127.0.0.1:{port}{target}. nullopt on a refused connection, a malformed or too large
// answer, or when `timeout` passes first.
std::optional<LocalAnswer> local_get(unsigned short port, std::string_view target, std::chrono::milliseconds timeout);

// The body as JSON, with bytes that are not UTF-8 dropped first; nullopt when it does not parse.
std::optional<boost::json::value> parse_json_lenient(std::string_view body);

}  // namespace orvalin::launcher
