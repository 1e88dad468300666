// System audio through the running service: a page switches the source to "system", the sound
// server's monitor of the default output fills the meeting buffer, the recording's life follows
// the source, and a recording that cannot start is explained to the page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "audio/sound_server_capture.hpp"
#include "audio/platform_capture.hpp"
#include "core/voice_assistant.hpp"
#include "audio_test_support.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using namespace orvalin::testing;
namespace json = boost::json;
namespace audio = orvalin::audio;
namespace asr = orvalin::asr;

namespace {

// A microphone that delivers nothing, so only system audio reaches the meeting buffer.
class SilentMic final : public audio::CaptureSource {
 public:
  explicit SilentMic(std::string name) : name_(std::move(name)) {}
  void start() override {}
  void stop() override {}
  const std::string& source_name() const override { return name_; }

 private:
  std::string name_;
};

// Real system audio (as the program chooses it, or `system`), a silent stand-in microphone.
orvalin::service::ServiceServer::Options meeting_options(std::optional<audio::AudioDeviceConfig> system = std::nullopt) {
  orvalin::service::Settings s;
  s.asr_location = "meeting";
  auto options = test_options(s);
  auto hooks = orvalin::audio::CaptureHooks::platform_default();
  hooks.get_system_audio_cfg = [system] { return system ? system : audio::get_system_audio_cfg(); };
  hooks.get_microphone_cfg = [] {
    audio::AudioDeviceConfig c;
    c.device = 0;
    c.name = "Test Mic";
    return std::optional<audio::AudioDeviceConfig>(c);
  };
  auto real = hooks.make_capture;
  hooks.make_capture = [real](const std::string& source, const audio::AudioDeviceConfig& cfg, audio::FrameQueue& q) {
    if (source == "system") return real(source, cfg, q);
    return std::unique_ptr<audio::CaptureSource>(std::make_unique<SilentMic>(source));
  };
  options.capture_hooks = hooks;
  return options;
}

// The current source, or "" while the assistant is not up yet (503).
std::string current_source(unsigned short port) {
  const auto r = http_request(port, "GET", "/api/audio_sources");
  if (r.status != 200) return "";
  const auto body = r.json();  // kept: at() refers into it
  const auto& cur = body.at("current");
  return cur.is_string() ? std::string(cur.get_string()) : "";
}

double buffer_seconds(unsigned short port) {
  return http_request(port, "GET", "/api/meeting_buffer").json().at("seconds").to_number<double>();
}

int post_source(unsigned short port, const std::string& source) {
  return http_request(port, "POST", "/api/audio_source", R"({"source":")" + source + R"("})").status;
}

std::optional<json::value> next_event_of_type(WsPage& page, const std::string& type) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ev = page.read_json(1s);
    if (ev && ev->is_object() && ev->as_object().if_contains("type") && ev->at("type") == type.c_str()) return ev;
  }
  return std::nullopt;
}

}  // namespace

TEST(SystemAudioService, PageSwitchRecordsTheDefaultOutputIntoTheMeetingBuffer) {
  audiotest::PrivatePulse pulse;
  if (auto why = pulse.start()) GTEST_SKIP() << "no PulseAudio server for the test: " << *why;
  const std::string wav = "/tmp/orvalin-syscapture-service-" + std::to_string(::getpid()) + ".wav";
  if (auto why = audiotest::speak_to_file("Walk me through your last deployment", wav)) GTEST_SKIP() << *why;
  const double spoken = audiotest::wav_seconds(wav);
  auto svc = std::make_unique<ServiceFixture>(meeting_options());
  const auto port = svc->port();
  ASSERT_TRUE(eventually([&] { return current_source(port) == "microphone"; }, 10s));
  const auto sources = http_request(port, "GET", "/api/audio_sources").json().at("sources").as_array();
  ASSERT_FALSE(sources.empty());
  EXPECT_EQ(std::string(sources[0].at("device_name").as_string()).rfind("System Audio (", 0), 0u);
  EXPECT_EQ(buffer_seconds(port), 0.0);
  EXPECT_EQ(audiotest::recording_streams(), 0);

  ASSERT_EQ(post_source(port, "system"), 200);
  ASSERT_TRUE(eventually([&] { return buffer_seconds(port) >= 0.5; }, 20s)) << "the meeting buffer does not grow";
  ASSERT_EQ(audiotest::recording_streams(), 1);
  ASSERT_TRUE(audiotest::play_into_vsink(wav));
  ::unlink(wav.c_str());
  const double after_play = buffer_seconds(port);
  ASSERT_TRUE(eventually([&] { return buffer_seconds(port) >= after_play + 1.0; }, 10s));

  const std::string snapshot =
      svc->on_loop([](orvalin::service::Service& s) { return s.session.assistant()->snapshot_meeting_wav(40.0); });
  ASSERT_GT(snapshot.size(), 44u);
  std::vector<float> samples((snapshot.size() - 44) / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::int16_t v;
    std::memcpy(&v, snapshot.data() + 44 + 2 * i, 2);
    samples[i] = static_cast<float>(v) / 32768.0f;
  }
  const auto levels = audiotest::window_levels(samples, 1600);
  const auto span = audiotest::loud_span(levels, 0.01);
  ASSERT_TRUE(span.found) << "the sentence is not in the snapshot";
  EXPECT_NEAR(static_cast<double>(span.last - span.first + 1) / 10.0, spoken, 0.5);
  double loudest = 0;
  for (std::size_t i = span.first; i <= span.last; ++i) loudest = std::max(loudest, levels[i]);
  const double edge = std::max(levels.front(), levels.back());  // the silence kept around the speech
  EXPECT_GT(loudest, 0.05);
  EXPECT_LT(edge, loudest / 20.0);

  // Back to the microphone: the recording is closed within a second.
  ASSERT_EQ(post_source(port, "microphone"), 200);
  EXPECT_TRUE(eventually([&] { return audiotest::recording_streams() == 0; }, 1s));

  // System audio again, then the service stops: no recording is left open.
  ASSERT_EQ(post_source(port, "system"), 200);
  ASSERT_TRUE(eventually([&] { return audiotest::recording_streams() == 1; }, 5s));
  svc.reset();
  EXPECT_TRUE(eventually([&] { return audiotest::recording_streams() == 0; }, 1s));
}

// An output that is gone by the time it is recorded: the page that asked for system audio is told
// what the sound server said. There is no Screen Recording permission on Linux, so nothing tells
// the user to grant one.
TEST(SystemAudioService, ARecordingThatCannotStartIsExplainedToThePage) {
  audiotest::PrivatePulse pulse;
  if (auto why = pulse.start()) GTEST_SKIP() << "no PulseAudio server for the test: " << *why;
  auto svc = std::make_unique<ServiceFixture>(
      meeting_options(audio::sound_server_cfg("unplugged.monitor", "System Audio (Unplugged)", true)));
  const auto port = svc->port();
  ASSERT_TRUE(eventually([&] { return current_source(port) == "microphone"; }, 10s));
  WsPage page(port);

  ASSERT_EQ(post_source(port, "system"), 200);
  const auto ev = next_event_of_type(page, "audio_source_failed");
  ASSERT_TRUE(ev) << "no audio_source_failed event";
  EXPECT_EQ(ev->at("source"), "system");
  const std::string message(ev->at("message").as_string());
  EXPECT_NE(message.find("unplugged.monitor"), std::string::npos) << message;
  EXPECT_NE(message.find("sound server"), std::string::npos) << message;
  EXPECT_EQ(message.find("Screen Recording"), std::string::npos) << message;
  EXPECT_EQ(buffer_seconds(port), 0.0);
  page.close();
}
