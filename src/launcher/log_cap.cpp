/*
 * Works out the log's size limit from the environment and rotates the numbered old logs when the
 * caller finds that limit reached.
 */
#include "launcher/log_cap.hpp"

#include "base/env.hpp"

#include <charconv>
#include <string>
#include <system_error>

namespace orvalin::launcher {

std::uintmax_t log_limit_bytes() {
  // Read before the log exists, so a malformed value cannot be reported: it keeps the default.
  const auto text = env::get("MO_LOG_MAX_BYTES");
  if (!text) return DEFAULT_LOG_LIMIT_BYTES;
  std::uintmax_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be digits: "4096k" stops at the k and falls back to the default, as does
  // 500 for being below the minimum.
  if (ec != std::errc() || end != text->data() + text->size() || value < MIN_LOG_LIMIT_BYTES) {
    return DEFAULT_LOG_LIMIT_BYTES;
  }
  return value;
}

bool shift_log_files(const std::filesystem::path& log, int kept) {
  namespace fs = std::filesystem;
  auto numbered = [&](int n) { return fs::path(log.string() + "." + std::to_string(n)); };
  std::error_code ec;
  fs::remove(numbered(kept), ec);
  // Going from the highest number down frees each name before it is needed. With kept = 2, ".2" is
  // removed, ".1" becomes ".2", and the log then becomes ".1".
  for (int n = kept - 1; n >= 1; --n) {
    if (fs::exists(numbered(n), ec)) fs::rename(numbered(n), numbered(n + 1), ec);
  }
  // With no old logs to keep, the log is deleted instead; one that is already gone counts as
  // success.
  if (kept < 1) return fs::remove(log, ec) || !fs::exists(log, ec);
  ec.clear();
  fs::rename(log, numbered(1), ec);
  return !ec;
}

}  // namespace orvalin::launcher
