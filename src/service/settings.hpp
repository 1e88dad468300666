// The web service's settings, read once when the service is initialised.
#pragma once
#include "asr/modes.hpp"

#include <optional>
#include <string>

namespace orvalin::service {

// The meeting buffer holds at most an hour; longer buffer or look-back settings are refused.
inline constexpr long MAX_MEETING_SECONDS = 3600;

struct Settings {
  asr::RecognitionMode recognition_mode = "flux";
  long client_port = 8000;
  std::string server_ws_url;
  std::string server_http_base;
  asr::AsrLocation asr_location = "meeting";
  std::string meeting_answer_url;
  long meeting_buffer_seconds = 120;
  double meeting_lookback_seconds = 40;
  std::optional<std::string> meeting_secret;

  // Loads the nearest ".env" upward from the working directory (never overriding the environment),
  // then reads the variables. Throws env::SettingError for a malformed number or one out of range
  // (MEETING_BUFFER_SECONDS 1..3600, MEETING_LOOKBACK_SECONDS 0..3600).
  static Settings from_environment();
};

// Built-in deployment values (set at build time).
std::string default_server_ws_url();
std::string default_server_http_base();

}  // namespace orvalin::service
