/*
 * Builds the service's settings in one pass: a .env file is loaded first, then the variables are
 * read, with later defaults able to build on earlier values.
 */
#include "service/settings.hpp"

#include "base/env.hpp"

#include <filesystem>
#include <sstream>

namespace orvalin::service {

namespace {
// A number that parsed but lies outside [lo, hi] stops start-up like a malformed one.
template <class T>
T within(const char* name, T value, T lo, T hi) {
  // Both bounds are inclusive, so 3600 passes and 3601 throws; a NaN fails both comparisons and is
  // refused too.
  if (value >= lo && value <= hi) return value;
  std::ostringstream text;
  text << name << " must be between " << lo << " and " << hi << ", got " << value;
  throw env::SettingError(text.str());
}
}  // namespace

std::string default_server_ws_url() { return ORVALIN_DEFAULT_SERVER_WS_URL; }
std::string default_server_http_base() { return ORVALIN_DEFAULT_SERVER_HTTP_BASE; }

Settings Settings::from_environment() {
  std::error_code ec;
  // With the error code, an unreadable working directory yields an empty path instead of an
  // exception. Loading must precede the reads below, or they would miss the file's values.
  if (auto file = env::find_dotenv_upward(std::filesystem::current_path(ec))) env::load_dotenv(*file);

  Settings s;
  s.recognition_mode = asr::RecognitionMode::parse(env::get_or("RECOGNITION_MODE", "flux"));
  // Not range-checked here; run_standalone refuses anything outside 1 to 65535 before narrowing
  // it.
  s.client_port = env::get_int("CLIENT_PORT", 8000);
  s.server_ws_url = env::get_or("SERVER_WS_URL", default_server_ws_url());
  s.server_http_base = env::get_or("SERVER_HTTP_BASE", default_server_http_base());
  s.asr_location = asr::AsrLocation::parse(env::get_or("ASR_LOCATION", "meeting"));
  // The default extends server_http_base, so that field must be set first.
  s.meeting_answer_url = env::get_or("MEETING_ANSWER_URL", s.server_http_base + "/api/meeting/answer");
  s.meeting_buffer_seconds =
      within("MEETING_BUFFER_SECONDS", env::get_int("MEETING_BUFFER_SECONDS", 120), 1L, MAX_MEETING_SECONDS);
  s.meeting_lookback_seconds = within("MEETING_LOOKBACK_SECONDS", env::get_number("MEETING_LOOKBACK_SECONDS", 40), 0.0,
                                      static_cast<double>(MAX_MEETING_SECONDS));
  s.meeting_secret = env::get("MEETING_SECRET");
  // An empty secret counts as unset.
  if (s.meeting_secret && s.meeting_secret->empty()) s.meeting_secret.reset();
  return s;
}

}  // namespace orvalin::service
