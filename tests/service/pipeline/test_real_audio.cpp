// The voice pipeline on the real audio path: the service records its microphone, the default
// source, straight from the sound server, which here is the monitor of a null sink "vsink" on a
// PulseAudio server of the test's own; espeak-ng speech played into the sink is what the microphone hears.
// The answer server is the development server, in-process on loopback.
#include "audio_test_support.hpp"
#include "core/voice_assistant.hpp"
#include "answer_server.hpp"
#include "test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

using namespace std::chrono_literals;
using namespace orvalin::testing;
namespace json = boost::json;
using orvalin::devserver::DevServer;

namespace {

constexpr const char* kQuestion = "Tell me about a time you disagreed with a colleague, and how you settled it.";

std::size_t pcm_frames(const DevServer& dev) {
  std::size_t n = 0;
  for (const auto& r : dev.received()) n += r.binary;
  return n;
}

class RealAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = pulse_.start()) GTEST_SKIP() << "PulseAudio unavailable: " << *why;
    wav_ = (scratch_.path / "question.wav").string();
    if (auto why = audiotest::speak_to_file(kQuestion, wav_)) GTEST_SKIP() << "no speech to play: " << *why;
    spoken_ = audiotest::wav_seconds(wav_);
    ASSERT_GT(spoken_, 2.0);
  }

  void TearDown() override {
    svc_.reset();
    if (dev_) dev_->stop();
  }

  // The development server and the service, capturing with the program's own device hooks.
  void start(const std::string& asr_location) {
    auto o = quick_answers();
    o.meeting_key = "mk-SECRET";
    o.answer_delay = 5ms;
    dev_ = start_answer_server(o);
    orvalin::service::Settings s;
    s.asr_location = asr_location;
    s.recognition_mode = "flux";
    s.server_ws_url = client_socket_url(*dev_);
    s.server_http_base = "http://127.0.0.1:" + std::to_string(dev_->port());
    s.meeting_answer_url = s.server_http_base + "/api/meeting/answer";
    s.meeting_secret = "mk-SECRET";
    s.meeting_lookback_seconds = 40;
    auto options = test_options(s);
    options.capture_hooks = orvalin::audio::CaptureHooks::platform_default();
    svc_ = std::make_unique<ServiceFixture>(options);
    ASSERT_TRUE(eventually([&] { return current_source() == "microphone"; }, 10s))
        << "the service found no microphone although PulseAudio runs";
  }

  unsigned short port() const { return svc_->port(); }

  std::string current_source() const {
    const auto r = http_request(port(), "GET", "/api/audio_sources");
    if (r.status != 200) return "";
    const auto body = r.json();  // kept: at() refers into it
    const auto& cur = body.at("current");
    return cur.is_string() ? std::string(cur.get_string()) : "";
  }

  double buffered() const {
    return http_request(port(), "GET", "/api/meeting_buffer").json().at("seconds").to_number<double>();
  }

  // Blocks while the sentence plays into the sink.
  void speak() { ASSERT_TRUE(audiotest::play_into_vsink(wav_)) << "paplay failed"; }

  audiotest::PrivatePulse pulse_;
  TempDir scratch_;
  std::string wav_;
  double spoken_ = 0;
  std::unique_ptr<DevServer> dev_;
  std::unique_ptr<ServiceFixture> svc_;
};

// The `start` event of a meeting answer, after checking that the whole stream arrived.
json::object answer_start(unsigned short port, const std::string& meeting_id) {
  const auto r = http_request(port, "POST", "/api/answer_me", json::serialize(json::object{{"meeting_id", meeting_id}}));
  EXPECT_EQ(r.status, 200) << r.body;
  const auto head = r.body.find("event: start\ndata: ");
  const auto end = r.body.find("\n\n", head);
  if (head != 0 || end == std::string::npos) {
    ADD_FAILURE() << "no start event first: " << r.body;
    return {};
  }
  EXPECT_NE(r.body.find("event: done\n"), std::string::npos) << r.body;
  return json::parse(r.body.substr(19, end - 19)).as_object();
}

double number(const json::object& o, const char* key) { return o.at(key).to_number<double>(); }

}  // namespace

TEST_F(RealAudio, MeetingAnswerUploadsTheSpokenQuestionWithTheBoundUser) {
  start("meeting");
  ASSERT_TRUE(eventually([&] { return buffered() >= 1.0; }, 10s)) << "the microphone does not fill the buffer";
  const double before = buffered();
  std::this_thread::sleep_for(1s);
  EXPECT_GT(buffered(), before + 0.5) << "the buffer grows in real time";
  EXPECT_EQ(pcm_frames(*dev_), 0u) << "meeting audio stays on the computer";

  speak();
  std::this_thread::sleep_for(500ms);
  const double held = buffered();
  const auto start = answer_start(port(), "m-real");
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(start.at("sample_rate"), 16000);
  EXPECT_EQ(start.at("channels"), 1);
  // Trimmed to the speech: the sentence with some margin, never more than was held.
  EXPECT_LE(number(start, "audio_seconds"), held + 0.05);
  EXPECT_NEAR(number(start, "audio_seconds"), spoken_, 1.0);
  EXPECT_GT(number(start, "sound_seconds"), spoken_ / 2) << "the speech is inside";
  EXPECT_GT(number(start, "peak_dbfs"), -20.0);
  EXPECT_EQ(start.at("user"), nullptr) << "no token bound: no Authorization";

  // A shorter look-back cuts the upload to its last seconds (silence there: nothing to trim to).
  ASSERT_TRUE(eventually([&] { return buffered() >= held + 2.0; }, 10s));
  svc_->on_loop([](auto& s) { s.settings.meeting_lookback_seconds = 1.5; });
  const auto cut = answer_start(port(), "m-cut");
  ASSERT_FALSE(cut.empty());
  EXPECT_NEAR(number(cut, "audio_seconds"), 1.5, 0.02);
  svc_->on_loop([](auto& s) { s.settings.meeting_lookback_seconds = 40; });

  // A user signed in on the answer server (through the pass-through), bound by the page.
  const auto reg = http_request(port(), "POST", "/api/auth/register", R"({"username":"ann_real","password":"secret-pw"})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string token(reg.json().at("token").as_string());
  ASSERT_EQ(http_request(port(), "POST", "/api/interview/bind",
                         json::serialize(json::object{{"session_id", "s-real"}, {"user_token", token}}))
                .status,
            200);
  const auto bound = answer_start(port(), "m-bound");
  ASSERT_FALSE(bound.empty());
  EXPECT_EQ(bound.at("user"), "ann_real") << "the bound token goes up as Bearer";
}

TEST_F(RealAudio, ServerModeStreamsMicrophonePcmAndSpeechComesBackToThePage) {
  start("server");
  WsPage page(port());
  ASSERT_TRUE(eventually([&] { return pcm_frames(*dev_) > 100; }, 10s)) << "no PCM reaches the server";
  const auto received = dev_->received();
  const auto asr_start = std::find_if(received.begin(), received.end(), [](auto& r) { return r.type == "asr_start"; });
  const auto first_pcm = std::find_if(received.begin(), received.end(), [](auto& r) { return r.binary; });
  ASSERT_NE(asr_start, received.end());
  EXPECT_LT(asr_start - received.begin(), first_pcm - received.begin()) << "asr_start precedes every PCM frame";
  for (const auto& r : received) {
    if (r.binary) {
      ASSERT_EQ(r.size, 320u) << "10 ms of 16 kHz 16-bit mono per frame";
    }
  }

  std::thread player([&] { speak(); });
  std::optional<json::value> heard;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(spoken_ + 10);
  while (!heard && std::chrono::steady_clock::now() < deadline) {
    // One read per event: a read that times out leaves the page unusable.
    auto ev = page.read_json(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!ev) break;
    if (ev->at("type") == "voice_recognition" && ev->at("final") == true) heard = ev;
  }
  player.join();
  ASSERT_TRUE(heard) << "the spoken sentence never came back as voice_recognition";
  EXPECT_EQ(heard->at("source"), "server");
  EXPECT_EQ(heard->at("metadata").at("recognition_mode"), "flux");
  EXPECT_EQ(std::string(heard->at("text").as_string()).rfind("[sound ", 0), 0u) << heard->at("text");
}

TEST_F(RealAudio, SourceSwitchStormsOnRealDevicesLeaveOneCaptureThatStillHears) {
  start("meeting");
  // Parallel clients switch sources and restart the runtime: devices are opened and closed on
  // several threads at once.
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 random(99u + static_cast<unsigned>(c));
      for (int i = 0; i < 12; ++i) {
        switch (random() % 4) {
          case 0: http_request(port(), "POST", "/api/audio_source", R"({"source":"system"})"); break;
          case 1: http_request(port(), "POST", "/api/audio_source", R"({"source":"microphone"})"); break;
          case 2: http_request(port(), "POST", "/api/runtime/start"); break;
          default: http_request(port(), "POST", "/api/runtime/stop"); break;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  ASSERT_EQ(http_request(port(), "POST", "/api/runtime/start").status, 200);
  auto pumps = [&] { return svc_->on_loop([](auto& s) { return s.session.assistant()->pumps_running(); }); };
  ASSERT_TRUE(eventually([&] { return pumps() == 1; }, 15s));
  // Still hearing: the buffer fills at the rate of one capture.
  ASSERT_TRUE(eventually([&] { return buffered() >= 0.5; }, 10s));
  const double first = buffered();
  std::this_thread::sleep_for(2s);
  const double gained = buffered() - first;
  EXPECT_GT(gained, 1.4);
  EXPECT_LT(gained, 2.6) << "one capture fills the buffer, not two";
  EXPECT_EQ(pumps(), 1);
}
