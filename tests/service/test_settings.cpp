// The service's settings as read from the environment.
#include "base/env.hpp"
#include "service/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace {
using orvalin::service::Settings;

// Environment clears and restores exactly these names. A variable that a test sets but that is not
// listed here would stay set for the tests after it.
const char* const VARIABLES[] = {"RECOGNITION_MODE", "ASR_LOCATION", "SERVER_HTTP_BASE", "SERVER_WS_URL",
                                 "MEETING_ANSWER_URL", "MEETING_BUFFER_SECONDS", "MEETING_LOOKBACK_SECONDS",
                                 "MEETING_SECRET", "CLIENT_PORT"};

// Sets exactly `values` among the settings for the test's life (the working directory of the tests
// has no ".env" above it that names them: each is set or unset here explicitly).
using Values = std::map<std::string, std::string>;

// The environment belongs to the whole process, so an object of this class must not live while
// another thread reads or changes it. Where two are alive at once they must end in reverse order,
// as scopes do.
class Environment {
 public:
  explicit Environment(const std::map<std::string, std::string>& values) {
    for (const char* name : VARIABLES) {
      // The value is copied into a string before unsetenv, because the pointer from getenv need
      // not stay valid after that.
      if (const char* old = std::getenv(name)) saved_[name] = old;
      else saved_[name] = std::nullopt;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~Environment() {
    // An empty optional means the variable was unset before, which is kept apart from one that was
    // set to an empty string.
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Settings, DefaultsAndDerivedValues) {
  {
    Environment env(Values{{"SERVER_HTTP_BASE", "https://answers.example"}});
    const Settings s = Settings::from_environment();
    EXPECT_EQ(s.recognition_mode.text, "flux");
    EXPECT_TRUE(s.asr_location.is(orvalin::asr::Location::meeting));
    // With no MEETING_ANSWER_URL set, the address is the HTTP base plus "/api/meeting/answer"; in
    // the next block the explicit address is taken as it stands.
    EXPECT_EQ(s.meeting_answer_url, "https://answers.example/api/meeting/answer");
    EXPECT_EQ(s.meeting_buffer_seconds, 120);
    EXPECT_DOUBLE_EQ(s.meeting_lookback_seconds, 40.0);
    EXPECT_FALSE(s.meeting_secret);
  }
  {
    Environment env(Values{{"ASR_LOCATION", "SERVER"},
                     {"MEETING_ANSWER_URL", "https://other.example/answer"},
                     {"MEETING_SECRET", ""},
                     {"MEETING_LOOKBACK_SECONDS", " 12.5 "}});
    const Settings s = Settings::from_environment();
    EXPECT_TRUE(s.asr_location.is(orvalin::asr::Location::server)) << "the location is compared without case";
    EXPECT_EQ(s.meeting_answer_url, "https://other.example/answer");
    EXPECT_FALSE(s.meeting_secret) << "an empty key counts as unset";
    // The spaces around the number in " 12.5 " are tolerated, unlike the trailing letter in "80x"
    // in the test below.
    EXPECT_DOUBLE_EQ(s.meeting_lookback_seconds, 12.5);
  }
}

TEST(Settings, MalformedOrOutOfRangeNumbersStopStartUp) {
  // 3000000000 is above 2147483647, the largest signed 32-bit value, so it must be refused and not
  // wrapped. 3601 is one past the limit. "nan" parses as a double, but each ordered comparison
  // with it is false, so a check for "below" or "above" would let it through.
  const std::pair<const char*, const char*> refused[] = {
      {"MEETING_BUFFER_SECONDS", "two minutes"}, {"MEETING_BUFFER_SECONDS", "3000000000"},
      {"MEETING_BUFFER_SECONDS", "0"},           {"MEETING_BUFFER_SECONDS", "-5"},
      {"MEETING_BUFFER_SECONDS", "3601"},        {"MEETING_LOOKBACK_SECONDS", "1e305"},
      {"MEETING_LOOKBACK_SECONDS", "-1"},        {"MEETING_LOOKBACK_SECONDS", "nan"},
      {"CLIENT_PORT", "80x"},
  };
  for (const auto& [name, value] : refused) {
    SCOPED_TRACE(std::string(name) + "=" + value);
    // Made anew in each round, so one refused value is gone before the next is tried.
    Environment env(Values{{name, value}});
    try {
      Settings::from_environment();
      // Reached only if nothing was thrown. It does not stop the loop, so the remaining values are
      // still tried.
      ADD_FAILURE() << "accepted";
    } catch (const orvalin::env::SettingError& e) {
      // The message must name the variable, so that whoever starts the service knows which setting
      // to correct.
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
  Environment env(Values{{"MEETING_BUFFER_SECONDS", "3600"}, {"MEETING_LOOKBACK_SECONDS", "3600"}});
  const Settings s = Settings::from_environment();
  EXPECT_EQ(s.meeting_buffer_seconds, 3600) << "an hour is the longest buffer, and allowed";
  EXPECT_DOUBLE_EQ(s.meeting_lookback_seconds, 3600.0);
}

}  // namespace
