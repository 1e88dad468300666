// The web service's settings, read once when the service is initialised.
#pragma once
#include "asr/modes.hpp"

#include <optional>
#include <string>

namespace orvalin::service {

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
  // then reads the variables. Throws env::SettingError for a malformed number.
  static Settings from_environment();
};

// Built-in deployment values (set at build time).
std::string default_server_ws_url();
std::string default_server_http_base();

}  // namespace orvalin::service
