// The batch recognizer: voice activity detection, utterance cutting on real speech, and the
// transcription upload against a loopback stand-in of the transcription service.
#include "asr/vad.hpp"
#include "asr/whisper_asr.hpp"
#include "base/clock.hpp"
#include "base/wav.hpp"
#include "fake_services.hpp"
#include "net/multipart.hpp"
#include "speech.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using orvalin::asr::VoiceActivityDetector;
using orvalin::asr::WhisperOptions;
using orvalin::asr::WhisperUtteranceAssembler;
using orvalin::asr::MessageQueue;
using namespace orvalin::testing;

constexpr const char* KEY = "sk-test-4242";
using Verdict = VoiceActivityDetector::Verdict;

// Speech used across the tests, made once per process.
const std::string& speech(std::string* why = nullptr) {
  static std::string reason;
  static const std::string pcm = espeak_pcm16k("the quick brown fox jumps over the lazy dog", &reason);
  if (why) *why = reason;
  return pcm;
}

// Frame by frame: whether both the energy gate and a fresh detector call it speech, as the
// assembler does when it sees the same frames from the start.
std::vector<bool> speech_frames(const std::vector<std::string>& frames) {
  VoiceActivityDetector vad(2);
  std::vector<bool> out;
  for (const auto& f : frames) {
    const bool voiced = vad.classify_pcm(f) == Verdict::speech;
    out.push_back(orvalin::asr::pcm_energy(f) > WhisperUtteranceAssembler::ENERGY_GATE && voiced);
  }
  return out;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string join(const std::vector<std::string>& frames, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += frames[i];
  return out;
}

#define REQUIRE_SPEECH()                         \
  do {                                           \
    std::string why;                             \
    if (speech(&why).empty()) GTEST_SKIP() << why; \
  } while (0)

// ---- detector and gate --------------------------------------------------------------------------

TEST(VoiceActivity, EnergyIsTheMeanSquareOfScaledSamples) {
  auto frame_of = [](std::int16_t v) {
    std::string f;
    for (int i = 0; i < 160; ++i) {
      f.push_back(static_cast<char>(static_cast<std::uint16_t>(v) & 0xFF));
      f.push_back(static_cast<char>(static_cast<std::uint16_t>(v) >> 8));
    }
    return f;
  };
  const std::pair<std::string, double> cases[] = {
      {frame_of(0), 0.0},        {frame_of(16384), 0.25}, {frame_of(-16384), 0.25},
      {frame_of(-32768), 1.0},   {std::string(319, '\x10'), 0.0}, {std::string(), 0.0}};
  for (const auto& [pcm, energy] : cases) EXPECT_DOUBLE_EQ(orvalin::asr::pcm_energy(pcm), energy) << pcm.size();
  // 1036 ≈ 32768 × √0.001: the gate sits between these two levels.
  EXPECT_LT(orvalin::asr::pcm_energy(frame_of(1035)), WhisperUtteranceAssembler::ENERGY_GATE);
  EXPECT_GT(orvalin::asr::pcm_energy(frame_of(1037)), WhisperUtteranceAssembler::ENERGY_GATE);
}

TEST(VoiceActivity, DetectorAndGateEachRejectWhatTheOtherLetsThrough) {
  REQUIRE_SPEECH();
  VoiceActivityDetector vad(2);
  ASSERT_TRUE(vad.ready());
  EXPECT_EQ(vad.classify_pcm(std::string(319, '\0')), Verdict::error);
  EXPECT_EQ(vad.classify_pcm(std::string(640, '\0')), Verdict::error);

  // Whispered speech: the detector still hears a voice on many frames, the gate on none.
  {
    VoiceActivityDetector d(2);
    int voiced = 0, gated = 0;
    for (const auto& f : frames_of(scaled(speech(), 0.02))) {
      const bool v = d.classify_pcm(f) == Verdict::speech;
      voiced += v;
      gated += v && orvalin::asr::pcm_energy(f) > WhisperUtteranceAssembler::ENERGY_GATE;
    }
    EXPECT_GT(voiced, 20);
    EXPECT_EQ(gated, 0);
  }
  // A loud whistle above the voice band: the gate is open on every frame; the detector reacts to
  // its onset for a few frames, then hears no voice.
  {
    VoiceActivityDetector d(2);
    const auto frames = frames_of(tone_pcm(6000, 0.5, 2.0));
    int voiced_after_onset = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_GT(orvalin::asr::pcm_energy(frames[i]), WhisperUtteranceAssembler::ENERGY_GATE);
      const bool v = d.classify_pcm(frames[i]) == Verdict::speech;
      if (i >= 10) voiced_after_onset += v;
    }
    EXPECT_EQ(voiced_after_onset, 0);
  }
  // Speech at its normal level passes both.
  {
    VoiceActivityDetector d(2);
    int gated = 0;
    for (const auto& f : frames_of(speech())) {
      gated += d.classify_pcm(f) == Verdict::speech && orvalin::asr::pcm_energy(f) > WhisperUtteranceAssembler::ENERGY_GATE;
    }
    EXPECT_GT(gated, 50);
  }
}

// ---- the assembler against the stand-in service -------------------------------------------------

class WhisperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("OPENAI_API_KEY");
    ::unsetenv("OPENAI_TRANSCRIBE_BASE");
    service.respond = [this](const FakeHttpService::Request&) { return FakeHttpService::Reply{200, reply_text}; };
  }

  std::unique_ptr<WhisperUtteranceAssembler> make(WhisperOptions o = {}) {
    if (o.base_url.empty()) o.base_url = service.base();
    return std::make_unique<WhisperUtteranceAssembler>(ioc.get_executor(), "audio", queue, std::string(KEY), o);
  }
  void feed(WhisperUtteranceAssembler& a, const std::vector<std::string>& frames) {
    for (const auto& f : frames) await(ioc, a.feed(f));
  }
  std::vector<json::object> published() {
    std::vector<json::object> out;
    while (!queue.empty()) out.push_back(await(ioc, queue.pop()));
    return out;
  }
  // The uploaded parts of request `i`.
  std::vector<orvalin::net::MultipartPart> parts(std::size_t i) {
    const auto& r = service.requests().at(i);
    std::string error;
    auto p = orvalin::net::parse_multipart(r.headers.at("content-type"), r.body, &error);
    EXPECT_TRUE(p) << error;
    return p ? *p : std::vector<orvalin::net::MultipartPart>{};
  }
  std::string uploaded_pcm(std::size_t i) {
    auto p = parts(i);
    const auto* file = orvalin::net::find_part(p, "file");
    if (!file || file->data.size() < 44) return {};
    EXPECT_EQ(file->data.substr(0, 44), orvalin::wav::pcm16_header(file->data.size() - 44, 16000));
    return file->data.substr(44);
  }

  boost::asio::io_context ioc;
  MessageQueue queue{ioc.get_executor()};
  FakeHttpService service{ioc};
  std::string reply_text = R"({"text": "  the quick brown fox  "})";
};

TEST_F(WhisperTest, RealSpeechIsCutAfterSeventyQuietFramesAndUploadedOnce) {
  REQUIRE_SPEECH();
  const auto frames = concat({frames_of(silence_pcm(0.5)), frames_of(speech()), frames_of(silence_pcm(1.5))});
  const auto is_speech = speech_frames(frames);
  std::size_t first = 0, last = 0, longest_gap = 0;
  for (std::size_t i = 0, prev = 0; i < frames.size(); ++i) {
    if (!is_speech[i]) continue;
    if (first == 0) first = i;
    else longest_gap = std::max(longest_gap, i - prev - 1);
    last = prev = i;
  }
  ASSERT_GT(first, 0u);
  ASSERT_LT(longest_gap, 70u) << "the fixture's speech must hold no 700 ms pause";

  ::testing::internal::CaptureStderr();
  auto a = make();
  feed(*a, frames);
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(service.requests().size(), 1u);
  const auto& r = service.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/audio/transcriptions");
  EXPECT_EQ(r.headers.at("authorization"), std::string("Bearer ") + KEY);
  const auto p = parts(0);
  ASSERT_EQ(p.size(), 3u);
  const auto* file = orvalin::net::find_part(p, "file");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->filename.value_or(""), "audio.wav");
  EXPECT_EQ(file->content_type.value_or(""), "audio/wav");
  EXPECT_EQ(orvalin::net::find_part(p, "model")->data, "gpt-4o-mini-transcribe");
  EXPECT_EQ(orvalin::net::find_part(p, "language")->data, "zh");
  // From the first speech frame up to and including the 70th quiet frame after the last one.
  const std::string expected = join(frames, first, last + 71);
  const std::string got = uploaded_pcm(0);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);

  const auto out = published();
  ASSERT_EQ(out.size(), 1u);
  const json::object& m = out[0];
  std::vector<std::string> keys;
  for (const auto& kv : m) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "source", "text", "final", "timestamp", "metadata"}));
  EXPECT_EQ(m.at("type"), "voice_recognition");
  EXPECT_EQ(m.at("source"), "audio");
  EXPECT_EQ(m.at("text"), "the quick brown fox");
  EXPECT_EQ(m.at("final"), true);
  EXPECT_NEAR(m.at("timestamp").as_double(), orvalin::clock::unix_seconds(), 30.0);
  EXPECT_EQ(m.at("metadata"), (json::object{{"recognition_mode", "whisper"}}));

  EXPECT_EQ(lines_with(log, "[audio] utterance " + std::to_string(expected.size() / 2) + " samples → Whisper API").size(), 1u)
      << log;
  EXPECT_EQ(lines_with(log, " - INFO - ✅ [WHISPER] [audio] the quick brown fox").size(), 1u) << log;
  EXPECT_EQ(log.find(KEY), std::string::npos);
}

// The longest run of non-speech frames between the first and the last speech frame.
std::size_t longest_inner_pause(const std::vector<bool>& verdicts) {
  std::size_t longest = 0, run = 0;
  bool seen = false;
  for (bool v : verdicts) {
    if (v) {
      if (seen) longest = std::max(longest, run);
      seen = true;
      run = 0;
    } else {
      ++run;
    }
  }
  return longest;
}

TEST_F(WhisperTest, PausesShorterThanTheTailStayInsideOneUtterance) {
  REQUIRE_SPEECH();
  // Two sentences with digital silence between them, the pause chosen so that the quiet run
  // between the last speech frame of one and the first of the next is exactly 69, then 70.
  const auto words = frames_of(speech());
  auto stream_with = [&](std::size_t pause) {
    return concat({words, std::vector<std::string>(pause, std::string(320, '\0')), words, frames_of(silence_pcm(1.0))});
  };
  for (const std::size_t quiet_run : {69u, 70u}) {
    std::vector<std::string> frames;
    for (std::size_t pause = 0; pause <= 70; ++pause) {
      auto candidate = stream_with(pause);
      if (longest_inner_pause(speech_frames(candidate)) == quiet_run) {
        frames = std::move(candidate);
        break;
      }
    }
    ASSERT_FALSE(frames.empty()) << "no pause gives a quiet run of " << quiet_run;
    FakeHttpService fresh(ioc);
    fresh.respond = service.respond;
    WhisperOptions o;
    o.base_url = fresh.base();
    auto a = make(o);
    feed(*a, frames);
    EXPECT_EQ(fresh.requests().size(), quiet_run < 70 ? 1u : 2u) << quiet_run;
    published();
  }
}

TEST_F(WhisperTest, UtterancesWithTooLittleSpeechAreDroppedUnsent) {
  REQUIRE_SPEECH();
  const auto words = frames_of(speech());
  const auto verdicts = speech_frames(words);
  // The shortest prefix of the speech holding `n` speech frames.
  auto prefix_with = [&](int n) {
    int seen = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
      seen += verdicts[i];
      if (seen == n) return std::vector<std::string>(words.begin(), words.begin() + static_cast<long>(i) + 1);
    }
    ADD_FAILURE() << "the speech has fewer than " << n << " speech frames";
    return std::vector<std::string>{};
  };
  const auto tail = frames_of(silence_pcm(0.7));
  // Below the floor nothing is sent; from SURE_SPEECH_FRAMES on everything is, voiced or not (the
  // voiced middle ground is covered by the one-word questions below).
  for (const int n : {1, WhisperUtteranceAssembler::MIN_SPEECH_FRAMES - 1, WhisperUtteranceAssembler::SURE_SPEECH_FRAMES}) {
    FakeHttpService fresh(ioc);
    WhisperOptions o;
    o.base_url = fresh.base();
    auto a = make(o);
    feed(*a, concat({prefix_with(n), tail}));
    EXPECT_EQ(fresh.requests().size(), n >= WhisperUtteranceAssembler::MIN_SPEECH_FRAMES ? 1u : 0u) << n;
    EXPECT_FALSE(a->is_speaking()) << n;
    EXPECT_EQ(a->buffered_frames(), 0) << n;
  }
}

// Sounds that are not speech but open the gate for a moment. Deterministic noise (a fixed
// linear congruential sequence), shaped like the real thing.
std::string noise_burst(double seconds, double attack, double decay, double peak, double lowpass_hz, std::uint32_t seed) {
  std::string out;
  const auto n = static_cast<std::size_t>(seconds * 16000);
  const double a = std::exp(-2 * M_PI * lowpass_hz / 16000.0);  // one-pole low-pass
  double y = 0;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double white = static_cast<double>(seed >> 8) / double(1u << 24) * 2.0 - 1.0;
    y = (1 - a) * white + a * y;
    const double t = static_cast<double>(i) / 16000.0;
    const double envelope = t < attack ? t / attack : std::exp(-(t - attack) / decay);
    const double v = std::clamp(y * envelope * peak * 4.0, -1.0, 1.0);
    const auto s = static_cast<std::int16_t>(v * 32767);
    out.push_back(static_cast<char>(static_cast<std::uint16_t>(s) & 0xFF));
    out.push_back(static_cast<char>(static_cast<std::uint16_t>(s) >> 8));
  }
  return out;
}

std::string click() {
  std::string pcm = silence_pcm(0.05);
  const std::int16_t v = 30000;  // one full-scale sample
  pcm[400] = static_cast<char>(v & 0xFF);
  pcm[401] = static_cast<char>(v >> 8);
  return pcm;
}

// The floor on detected speech is set between one-word questions, which must reach the
// recognizer, and the short bursts (a cough, a click, a knock) that must not cost a request.
TEST_F(WhisperTest, ShortQuestionsAreSentButCoughsAndClicksAreNot) {
  REQUIRE_SPEECH();
  struct Case {
    std::string name;
    std::string pcm;
    bool sent;
  };
  std::vector<Case> cases;
  for (const char* word : {"Why?", "Yes?", "No?", "What?"}) {
    const std::string pcm = espeak_pcm16k(word);
    ASSERT_FALSE(pcm.empty()) << word;
    cases.push_back({word, pcm, true});
    cases.push_back({std::string(word) + " at -6 dB", scaled(pcm, 0.5), true});
  }
  cases.push_back({"cough", noise_burst(0.35, 0.01, 0.08, 0.6, 1500, 7), false});
  cases.push_back({"double cough", noise_burst(0.2, 0.01, 0.05, 0.6, 1500, 11) + noise_burst(0.25, 0.01, 0.06, 0.5, 1200, 13), false});
  cases.push_back({"knock", noise_burst(0.06, 0.002, 0.015, 0.9, 600, 5), false});
  cases.push_back({"click", click(), false});

  for (const Case& c : cases) {
    const auto frames = concat({frames_of(silence_pcm(0.3)), frames_of(c.pcm), frames_of(silence_pcm(0.8))});
    const auto verdicts = speech_frames(frames);
    const auto gated = std::count(verdicts.begin(), verdicts.end(), true);
    int voiced = 0;
    for (std::size_t i = 2; i < frames.size(); ++i) {
      voiced += verdicts[i] && orvalin::asr::pcm_pitch_strength(join(frames, i - 2, i + 1)) >=
                                   WhisperUtteranceAssembler::VOICED_PITCH;
    }
    RecordProperty(c.name, std::to_string(gated) + " speech frames, " + std::to_string(voiced) + " voiced");
    FakeHttpService fresh(ioc);
    WhisperOptions o;
    o.base_url = fresh.base();
    auto a = make(o);
    feed(*a, frames);
    EXPECT_EQ(fresh.requests().size(), c.sent ? 1u : 0u) << c.name << ": " << gated << " speech frames";
  }
}

TEST_F(WhisperTest, SpeechThatNeverPausesIsCutEveryThirtySeconds) {
  REQUIRE_SPEECH();
  // Speech end to end with its own leading and trailing quiet trimmed: no 700 ms pause anywhere.
  auto words = frames_of(speech());
  while (!words.empty() && orvalin::asr::pcm_energy(words.back()) < 1e-6) words.pop_back();
  while (!words.empty() && orvalin::asr::pcm_energy(words.front()) < 1e-6) words.erase(words.begin());
  std::vector<std::string> talk;
  while (talk.size() < 3500) talk.insert(talk.end(), words.begin(), words.end());
  const auto frames = concat({talk, frames_of(silence_pcm(1.0))});
  const auto verdicts = speech_frames(frames);
  ASSERT_LT(longest_inner_pause(verdicts), 70u) << "the fixture's talk must hold no 700 ms pause";
  const auto first = static_cast<std::size_t>(std::find(verdicts.begin(), verdicts.end(), true) - verdicts.begin());

  auto a = make();
  feed(*a, frames);
  ASSERT_GE(service.requests().size(), 2u);
  const std::string first_upload = uploaded_pcm(0);
  EXPECT_EQ(first_upload.size(), 3000u * 320u);
  EXPECT_TRUE(first_upload == join(frames, first, first + 3000));
  EXPECT_FALSE(a->is_speaking());
}

TEST_F(WhisperTest, FramesOfAnotherSizeAndNonSpeechChangeNothing) {
  REQUIRE_SPEECH();
  auto a = make();
  const std::string loud_wrong_size = speech().substr(32000, 640);
  for (const std::string& f : {loud_wrong_size, loud_wrong_size.substr(0, 319), std::string(321, '\x7f')}) {
    await(ioc, a->feed(f));
    EXPECT_FALSE(a->is_speaking()) << f.size();
  }
  // Whispered speech (the detector hears it, the gate does not) and a loud whistle (the other way
  // round; its onset alone is too little speech to upload), each from a fresh start: the detector's
  // hang-over would carry one into the other.
  for (const std::string& pcm : {scaled(speech(), 0.02), tone_pcm(6000, 0.5, 1.0)}) {
    auto fresh = make();
    feed(*fresh, frames_of(pcm));
    EXPECT_FALSE(fresh->is_speaking());
    EXPECT_EQ(fresh->buffered_frames(), 0);
  }
  // Inside an utterance a wrong-sized frame is not counted either.
  const auto words = frames_of(speech());
  const auto verdicts = speech_frames(words);
  const auto first = static_cast<std::size_t>(std::find(verdicts.begin(), verdicts.end(), true) - verdicts.begin());
  feed(*a, std::vector<std::string>(words.begin(), words.begin() + static_cast<long>(first) + 10));
  ASSERT_TRUE(a->is_speaking());
  const int held = a->buffered_frames();
  await(ioc, a->feed(words[first + 10].substr(0, 319)));
  await(ioc, a->feed(words[first + 10] + words[first + 11]));
  EXPECT_EQ(a->buffered_frames(), held);
  EXPECT_TRUE(service.requests().empty());
}

// A short utterance: enough speech to be uploaded, then the tail.
std::vector<std::string> one_utterance() {
  return concat({frames_of(speech()), frames_of(silence_pcm(0.8))});
}

TEST_F(WhisperTest, RepliesOtherThanATranscriptPublishNothingAndAreLoggedWithoutTheKey) {
  REQUIRE_SPEECH();
  struct Case {
    int status;
    std::string body;
    std::string log;  // "" when nothing is logged at error level
  };
  const Case cases[] = {
      {200, R"({"text": "  "})", ""},
      {200, R"({"duration": 1.2})", ""},
      {500, "upstream broke", "[audio] Whisper failed: 500 upstream broke"},
      {401, std::string(R"({"error": "Incorrect API key provided: )") + KEY + "\"}",
       R"([audio] Whisper failed: 401 {"error": "Incorrect API key provided: ***"})"},
      {200, "<html>", "[audio] Whisper processing error: reply is not JSON"},
      {200, R"({"text": 5})", "[audio] Whisper processing error: reply's text is not a string"},
  };
  auto a = make();
  for (const auto& c : cases) {
    reply_text.clear();
    service.respond = [&c](const FakeHttpService::Request&) { return FakeHttpService::Reply{c.status, c.body}; };
    ::testing::internal::CaptureStderr();
    feed(*a, one_utterance());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(published().empty()) << c.body;
    const auto errors = lines_with(log, " - ERROR - ");
    if (c.log.empty()) {
      EXPECT_TRUE(errors.empty()) << log;
    } else {
      ASSERT_EQ(errors.size(), 1u) << log;
      EXPECT_NE(errors[0].find(c.log), std::string::npos) << errors[0];
    }
    EXPECT_EQ(log.find(KEY), std::string::npos) << log;
  }
  // Every upload went over the one kept-alive connection.
  EXPECT_EQ(service.requests().size(), std::size(cases));
  EXPECT_EQ(service.connections(), 1);
}

TEST_F(WhisperTest, ASilentServiceTimesOutAndTheNextUtteranceStillGoesThrough) {
  REQUIRE_SPEECH();
  WhisperOptions o;
  o.request_timeout = 300ms;
  auto a = make(o);
  service.hang = true;
  ::testing::internal::CaptureStderr();
  // The frame that ends the utterance waits for the upload, and no longer than the time-out.
  Clock::duration longest{};
  for (const auto& f : one_utterance()) {
    const auto started = Clock::now();
    await(ioc, a->feed(f));
    longest = std::max(longest, Clock::now() - started);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(longest, 300ms);
  EXPECT_LT(longest, 2s);
  EXPECT_EQ(lines_with(log, "[audio] Whisper processing error: request timed out after 300 ms").size(), 1u) << log;

  service.hang = false;
  feed(*a, one_utterance());
  EXPECT_EQ(service.requests().size(), 2u);
  EXPECT_EQ(published().size(), 1u);
}

TEST_F(WhisperTest, UnreachableOrRefusedEndpointsAreProcessingErrors) {
  REQUIRE_SPEECH();
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:" + std::to_string(dead_port()), "[audio] Whisper processing error: "},
      {"http://example.com", "http:// is allowed only towards a loopback host"},
      {"ftp://127.0.0.1", "scheme must be https://"},
  };
  for (const auto& [base, expected] : cases) {
    WhisperOptions o;
    o.base_url = base;
    auto a = make(o);
    ::testing::internal::CaptureStderr();
    feed(*a, one_utterance());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(log, expected).size(), 1u) << base << "\n" << log;
    EXPECT_EQ(lines_with(log, "Whisper processing error").size(), 1u) << log;
  }
}

TEST_F(WhisperTest, KeyAndEndpointComeFromTheSettingsWhenNotGiven) {
  REQUIRE_SPEECH();
  ::setenv("OPENAI_API_KEY", "sk-from-settings", 1);
  ::setenv("OPENAI_TRANSCRIBE_BASE", (service.base() + "/").c_str(), 1);
  WhisperUtteranceAssembler a(ioc.get_executor(), "audio", queue);
  feed(a, one_utterance());
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].headers.at("authorization"), "Bearer sk-from-settings");
  EXPECT_EQ(service.requests()[0].target, "/v1/audio/transcriptions");
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("OPENAI_TRANSCRIBE_BASE");
}

}  // namespace
