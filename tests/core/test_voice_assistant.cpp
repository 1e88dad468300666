// The recognizers inside the voice pipeline: reconnection by the pump's check, and a live switch
// between two Deepgram modes. Frames come from a scripted capture source that numbers them, so the
// stand-in services can tell exactly which frames arrived.
#include "asr/deepgram_stream.hpp"
#include "asr/recognizers.hpp"
#include "asr/whisper_asr.hpp"
#include "core/voice_assistant.hpp"
#include "fake_services.hpp"
#include "speech.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace {

namespace json = boost::json;
namespace asr = orvalin::asr;
namespace audio = orvalin::audio;
namespace core = orvalin::core;
using namespace std::chrono_literals;
using namespace orvalin::testing;

// What the scripted capture does, shared with the test.
struct Script {
  std::atomic<bool> paused{false};
  std::atomic<std::uint32_t> next{0};
  // How long after stop() the capture still holds its device, as one still opening does.
  Clock::duration close_delay{};
  std::mutex mutex;
  std::vector<Clock::time_point> pushes;

  Clock::time_point last_push_before(Clock::time_point t) {
    std::lock_guard lock(mutex);
    Clock::time_point last{};
    for (auto p : pushes) {
      if (p <= t) last = p;
    }
    return last;
  }
  // The longest time without a frame between `from` and `to`.
  Clock::duration longest_gap(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex);
    Clock::duration longest{};
    Clock::time_point prev = from;
    for (auto p : pushes) {
      if (p < from || p > to) continue;
      longest = std::max(longest, p - prev);
      prev = p;
    }
    return std::max(longest, to - prev);
  }
};

// A capture source that pushes a numbered 10 ms frame every 5 ms while not paused.
class ScriptedCapture final : public audio::CaptureSource {
 public:
  ScriptedCapture(std::string name, audio::FrameQueue& queue, std::shared_ptr<Script> script)
      : name_(std::move(name)), queue_(queue), script_(std::move(script)) {}
  ~ScriptedCapture() override { stop(); }
  void start() override {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (!script_->paused) {
          queue_.push({name_, numbered_float_frame(script_->next++)});
          std::lock_guard lock(script_->mutex);
          script_->pushes.push_back(Clock::now());
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  void stop() override {
    if (!stop_.exchange(true)) closes_at_ = Clock::now() + script_->close_delay;
    if (thread_.joinable()) thread_.join();
  }
  bool finished() const override { return stop_ && Clock::now() >= closes_at_.load(); }
  const std::string& source_name() const override { return name_; }

 private:
  std::string name_;
  audio::FrameQueue& queue_;
  std::shared_ptr<Script> script_;
  std::atomic<bool> stop_{false};
  std::atomic<Clock::time_point> closes_at_{};
  std::thread thread_;
};

// A capture source that repeats a sentence followed by a second of silence, in real time.
class SpeechCapture final : public audio::CaptureSource {
 public:
  SpeechCapture(std::string name, audio::FrameQueue& queue, std::string pcm)
      : name_(std::move(name)), queue_(queue), pcm_(std::move(pcm) + silence_pcm(1.0)) {}
  ~SpeechCapture() override { stop(); }
  void start() override {
    thread_ = std::thread([this] {
      const auto frames = frames_of(pcm_);
      for (std::size_t i = 0; !stop_; i = (i + 1) % frames.size()) {
        std::string floats(160 * 4, '\0');
        for (int k = 0; k < 160; ++k) {
          std::int16_t v;
          std::memcpy(&v, frames[i].data() + 2 * k, 2);
          const float f = (static_cast<float>(v) + (v >= 0 ? 0.5f : -0.5f)) / 32767.0f;
          std::memcpy(floats.data() + 4 * k, &f, 4);
        }
        queue_.push({name_, std::move(floats)});
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  void stop() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::string& source_name() const override { return name_; }

 private:
  std::string name_;
  audio::FrameQueue& queue_;
  std::string pcm_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DEEPGRAM_API_KEY", "dg-key", 1);
    ::setenv("DEEPGRAM_BASE_URL", service.base("ws").c_str(), 1);
    ::setenv("ALIBABA_API_KEY", "dash-key", 1);
    ::setenv("QWEN_ASR_BASE", service.base("ws").c_str(), 1);
  }
  void TearDown() override {
    if (assistant) {
      await(ioc, assistant->stop());
      run_until(ioc, [&] { return assistant->pumps_running() == 0; });
    }
    for (const char* k : {"DEEPGRAM_API_KEY", "DEEPGRAM_BASE_URL", "ALIBABA_API_KEY", "QWEN_ASR_BASE"}) ::unsetenv(k);
  }

  void start(const std::string& mode) {
    audio::CaptureHooks hooks;
    hooks.get_microphone_cfg = [] {
      audio::AudioDeviceConfig cfg;
      cfg.name = "Scripted microphone";
      return std::optional<audio::AudioDeviceConfig>(cfg);
    };
    hooks.get_system_audio_cfg = [] { return std::optional<audio::AudioDeviceConfig>(); };
    hooks.make_capture = [this](const std::string& source, const audio::AudioDeviceConfig&,
                                audio::FrameQueue& queue) -> std::unique_ptr<audio::CaptureSource> {
      if (!speech_pcm.empty()) return std::make_unique<SpeechCapture>(source, queue, speech_pcm);
      return std::make_unique<ScriptedCapture>(source, queue, script);
    };
    // The real factory, keeping hold of what it made so the test can look inside.
    asr::RecognizerFactory factory = asr::default_recognizer_factory(ioc.get_executor());
    auto make_stream = factory.make_stream;
    factory.make_stream = [this, make_stream](asr::Mode m, const std::string& source,
                                              asr::MessageQueue& queue) {
      auto r = make_stream(m, source, queue);
      made[m].push_back(r);
      return r;
    };
    if (make_utterance) factory.make_utterance = make_utterance;
    assistant = std::make_unique<core::VoiceAssistant>(ioc.get_executor(), mode, "client", nullptr, 120, hooks, factory,
                                                       timings);
    launch();
  }
  // Runs the assistant's start (which pumps until stopped) and waits until it runs.
  void launch() {
    start_result.reset();
    boost::asio::co_spawn(ioc, assistant->start(), [this](std::exception_ptr, bool ok) { start_result = ok; });
    ASSERT_TRUE(run_until(ioc, [&] { return assistant->is_running() || start_result.has_value(); }, 10s));
    ASSERT_TRUE(assistant->is_running());
  }
  // The frame numbers connection `id` received, from binary frames (Deepgram) or the audio of
  // appends (Qwen).
  std::vector<std::uint32_t> frames_received(int id) {
    std::vector<std::uint32_t> out;
    for (const auto& r : service.connection(id).received) {
      std::string pcm;
      if (r.binary) {
        pcm = r.data;
      } else {
        const json::value v = json::parse(r.data);
        if (v.at("type") == "input_audio_buffer.append") pcm = base64_decode(std::string(v.at("audio").as_string()));
      }
      for (std::size_t at = 0; at + 320 <= pcm.size(); at += 320) out.push_back(frame_number(pcm.substr(at, 320)));
    }
    return out;
  }
  static bool contiguous(const std::vector<std::uint32_t>& v) {
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (v[i] != v[i - 1] + 1) return false;
    }
    return true;
  }

  boost::asio::io_context ioc;
  FakeWsService service{ioc};
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::map<asr::Mode, std::vector<std::shared_ptr<asr::StreamRecognizer>>> made;
  std::unique_ptr<core::VoiceAssistant> assistant;
  core::VoiceTimings timings;
  std::optional<bool> start_result;
  // When set, captures play this speech instead of numbered frames.
  std::string speech_pcm;
  std::function<std::shared_ptr<asr::UtteranceRecognizer>(const std::string&, asr::MessageQueue&)> make_utterance;
};

TEST_F(PipelineTest, StoppingDuringAHungWhisperUploadEndsThePumpAndARestartRunsOneQuietPump) {
  std::string why;
  speech_pcm = espeak_pcm16k("tell me about a project you are proud of", &why);
  if (speech_pcm.empty()) GTEST_SKIP() << why;
  FakeHttpService transcription(ioc);
  transcription.hang = true;  // takes the upload and never answers
  make_utterance = [&](const std::string& source, asr::MessageQueue& queue) {
    asr::WhisperOptions o;
    o.base_url = transcription.base();
    o.request_timeout = 30s;
    return std::make_shared<asr::WhisperUtteranceAssembler>(ioc.get_executor(), source, queue, "sk-test", o);
  };
  ::testing::internal::CaptureStderr();
  start("whisper");
  ASSERT_TRUE(run_until(ioc, [&] { return !transcription.requests().empty(); }, 20s)) << "no utterance was uploaded";

  // Stop while the pump waits in the upload: the upload is abandoned and the pump has ended when
  // stop returns.
  const auto stop_began = Clock::now();
  await(ioc, assistant->stop(), 5s);
  EXPECT_LT(Clock::now() - stop_began, 2s);
  EXPECT_EQ(assistant->pumps_running(), 0);

  // Started again: one pump, and the loop is quiet (no spin on a cancelled pump).
  launch();
  ASSERT_TRUE(run_until(ioc, [&] { return assistant->pumps_running() == 1; }));
  const auto cpu_before = process_cpu();
  run_for(ioc, 3s);
  const auto cpu_used = process_cpu() - cpu_before;
  EXPECT_EQ(assistant->pumps_running(), 1);
  EXPECT_LT(cpu_used, 600ms) << "the event loop spins";
  await(ioc, assistant->stop(), 5s);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("Audio processing error"), std::string::npos) << log.substr(0, 2000);
}

TEST_F(PipelineTest, ALostServiceIsReconnectedOnlyAfterAFiftyMillisecondGapInFrames) {
  ::testing::internal::CaptureStderr();
  start("qwen");
  ASSERT_TRUE(run_until(ioc, [&] { return frames_received(1).size() >= 20; }));

  service.drop(1);
  const auto dropped_at = Clock::now();
  ASSERT_TRUE(run_until(ioc, [&] { return !made[asr::Mode::qwen].at(0)->is_connected(); }));
  // Frames keep coming: the pump never waits 50 ms, so no attempt is made. (A loaded machine may
  // starve the capture thread; then an attempt is allowed, but only after such a gap.)
  run_for(ioc, 400ms);
  const auto flowing_until = Clock::now();
  for (std::size_t i = 1; i < service.connections().size(); ++i) {
    const auto at = service.connections()[i]->opened_at;
    EXPECT_GE(at - script->last_push_before(at), 50ms) << "a reconnection while frames flowed";
  }
  if (service.connections().size() > 1) {
    EXPECT_GE(script->longest_gap(dropped_at, flowing_until), 50ms);
  }

  // The frames pause: the next empty wait starts a new connection.
  const std::size_t before = service.connections().size();
  script->paused = true;
  ASSERT_TRUE(run_until(ioc, [&] { return service.connections().size() > before && service.connections().back()->open; }));
  const auto reopened_at = service.connections().back()->opened_at;
  EXPECT_GE(reopened_at - script->last_push_before(reopened_at), 50ms);
  script->paused = false;
  const int id = static_cast<int>(service.connections().size());
  ASSERT_TRUE(run_until(ioc, [&] { return frames_received(id).size() >= 10; }));
  EXPECT_TRUE(made[asr::Mode::qwen].at(0)->is_connected());
  EXPECT_EQ(made[asr::Mode::qwen].size(), 1u) << "the same recognizer is restarted";
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(lines_with(log, " - WARNING - Qwen disconnected, reconnecting...").size(), 1u) << log;
  EXPECT_EQ(log.find("dash-key"), std::string::npos);
}

TEST_F(PipelineTest, LiveSwitchFromFluxToNova2LosesNoFrame) {
  start("flux");
  ASSERT_TRUE(run_until(ioc, [&] { return frames_received(1).size() >= 20; }));
  std::vector<json::object> events;
  std::optional<bool> switched;
  boost::asio::co_spawn(ioc, assistant->switch_recognition_mode("nova2", [&](const json::object& e) { events.push_back(e); }),
                        [&](std::exception_ptr, bool ok) { switched = ok; });
  ASSERT_TRUE(run_until(ioc, [&] { return switched.has_value(); }, 10s));
  ASSERT_TRUE(*switched);
  ASSERT_EQ(service.connections().size(), 2u);
  ASSERT_TRUE(run_until(ioc, [&] { return frames_received(2).size() >= 20; }));
  script->paused = true;
  run_for(ioc, 100ms);

  EXPECT_EQ(events, (std::vector<json::object>{{{"type", "recognition_mode_changed"}, {"mode", "nova2"}}}));
  EXPECT_EQ(assistant->recognition_mode().text, "nova2");
  EXPECT_EQ(service.connection(1).target.substr(0, 10), "/v2/listen");
  EXPECT_EQ(service.connection(2).target.substr(0, 10), "/v1/listen");
  // Flux was stopped (its stream announced as ending) only after Nova-2 had opened.
  EXPECT_FALSE(service.connection(1).received.back().binary);
  EXPECT_LT(service.connection(2).opened_at, service.connection(1).received.back().at);

  // Every frame went to exactly one of the two, in order: Flux's frames, those still queued in
  // Flux when it stopped, then Nova-2's.
  const auto flux = frames_received(1);
  const auto nova2 = frames_received(2);
  ASSERT_FALSE(flux.empty());
  ASSERT_FALSE(nova2.empty());
  const auto* flux_handler = dynamic_cast<asr::DeepgramStreamHandler*>(made[asr::Mode::flux].at(0).get());
  ASSERT_TRUE(flux_handler);
  EXPECT_EQ(flux.front(), 0u);
  EXPECT_TRUE(contiguous(flux));
  EXPECT_TRUE(contiguous(nova2));
  EXPECT_EQ(nova2.front(), flux.back() + 1 + flux_handler->queued_frames());
}

// Stop returns only once the capture has let go of its device (a device still opening finishes
// opening first), so nothing of the capture outlives the end of a session; a device that never
// lets go is left behind after the limit, with a warning.
TEST_F(PipelineTest, StopWaitsWithinALimitForTheCaptureToCloseItsDevice) {
  timings.capture_close = 600ms;
  struct Case {
    Clock::duration close_delay;
    Clock::duration at_least, below;
    bool warned;
  };
  for (const Case& c : {Case{250ms, 250ms, 600ms, false}, Case{1h, 600ms, 2s, true}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.close_delay).count());
    script->close_delay = c.close_delay;
    ::testing::internal::CaptureStderr();
    start("qwen");
    const auto began = Clock::now();
    await(ioc, assistant->stop(), 5s);
    const auto took = Clock::now() - began;
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    EXPECT_EQ(log.find("The audio device is still closing") != std::string::npos, c.warned) << log;
    assistant.reset();
  }
}

}  // namespace
