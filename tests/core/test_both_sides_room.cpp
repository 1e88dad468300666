// "Both" in a room where the microphone hears the loudspeakers, built in a private PulseAudio
// server: the output "speakers" (system audio is its monitor) is fed into the sink "room" through a
// loopback with a delay and a gain, and the microphone is the room's monitor; the user's own speech
// is played into the room too. Real captures, the real voice assistant and echo canceller, and the
// Flux recognizer talking to a loopback stand-in of Deepgram.
//
// The stand-in recognises by itself, independently of the program: it knows the two clean
// sentences and finds each in the audio a connection sent by the correlation of 10 ms energy
// envelopes, counting it heard only where it is also loud enough to be understood (above
// HEARD_DBFS). What it finds it sends back as an end of turn, so the pages' events show on which
// side each sentence was heard.
//
// Per row (delay, gain, double talk) the test measures on the microphone path, against the room's
// monitor recorded by a capture of its own: the echo return loss enhancement after 2 s of
// convergence and the change of the user's speech level. Set ORVALIN_ROOM_REPORT to a file to get
// the figures of every row appended there.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <regex>
#include <thread>

#include "asr/recognizers.hpp"
#include "audio/capture_hooks.hpp"
#include "audio/sound_server_capture.hpp"
#include "audio_test_support.hpp"
#include "base/wav.hpp"
#include "core/voice_assistant.hpp"
#include "fake_services.hpp"
#include "speech.hpp"

using namespace std::chrono_literals;
namespace audio = orvalin::audio;
namespace core = orvalin::core;
namespace asr = orvalin::asr;
namespace json = boost::json;
using orvalin::testing::FakeWsService;
using orvalin::testing::run_for;
using orvalin::testing::run_until;

namespace {

constexpr double HEARD_DBFS = -45.0;   // quieter than this, a sentence is not understood
constexpr double MATCH = 0.6;          // envelope correlation that counts as the sentence
constexpr int CONVERGENCE_FRAMES = 200;  // 2 s

const std::string THEM = "tell me about a project you are proud of and what you would do differently next time";
const std::string YOU = "I built a payment pipeline that streams every order";

std::string sh_out(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::vector<float> pcm16_samples(std::string_view pcm) {
  std::vector<float> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int16_t v;
    std::memcpy(&v, pcm.data() + 2 * i, 2);
    out[i] = static_cast<float>(v) / 32768.0f;
  }
  return out;
}

// Mean square of each 10 ms frame.
std::vector<double> envelope(const std::vector<float>& s) {
  std::vector<double> e(s.size() / 160);
  for (std::size_t f = 0; f < e.size(); ++f) {
    double sum = 0;
    for (std::size_t i = 0; i < 160; ++i) sum += static_cast<double>(s[f * 160 + i]) * s[f * 160 + i];
    e[f] = sum / 160;
  }
  return e;
}

double dbfs(double mean_square) { return 10 * std::log10(mean_square + 1e-12); }

double mean(const std::vector<double>& e, std::size_t from, std::size_t to) {
  to = std::min(to, e.size());
  if (from >= to) return 0;
  double s = 0;
  for (std::size_t i = from; i < to; ++i) s += e[i];
  return s / static_cast<double>(to - from);
}

// Where the clean sentence `ref` lies in `heard` (both envelopes): the frame offset with the best
// correlation of the square-root envelopes, and that correlation.
struct Found {
  std::ptrdiff_t at = 0;
  double score = -1;
  double level_dbfs = -120;  // of `heard` over the sentence's loud frames there
};
Found find(const std::vector<double>& ref, const std::vector<double>& heard) {
  Found best;
  if (heard.size() < ref.size()) return best;
  std::vector<double> r(ref.size()), h(heard.size());
  std::transform(ref.begin(), ref.end(), r.begin(), [](double v) { return std::sqrt(v); });
  std::transform(heard.begin(), heard.end(), h.begin(), [](double v) { return std::sqrt(v); });
  const double rm = std::accumulate(r.begin(), r.end(), 0.0) / static_cast<double>(r.size());
  double rv = 0;
  for (double& v : r) {
    v -= rm;
    rv += v * v;
  }
  for (std::size_t at = 0; at + r.size() <= h.size(); ++at) {
    double hm = 0;
    for (std::size_t i = 0; i < r.size(); ++i) hm += h[at + i];
    hm /= static_cast<double>(r.size());
    double cross = 0, hv = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
      const double d = h[at + i] - hm;
      cross += r[i] * d;
      hv += d * d;
    }
    const double score = hv > 0 && rv > 0 ? cross / std::sqrt(hv * rv) : 0;
    if (score > best.score) {
      best.score = score;
      best.at = static_cast<std::ptrdiff_t>(at);
    }
  }
  // The level where the sentence is loud (its frames above a tenth of its own mean).
  const double ref_mean = mean(ref, 0, ref.size());
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    if (ref[i] > 0.1 * ref_mean) {
      sum += heard[static_cast<std::size_t>(best.at) + i];
      ++n;
    }
  }
  best.level_dbfs = dbfs(n ? sum / static_cast<double>(n) : 0);
  return best;
}
// The first frame of a clean sentence that is part of its speech (espeak-ng pads with silence).
std::ptrdiff_t first_loud(const std::vector<double>& ref) {
  const double m = mean(ref, 0, ref.size());
  return std::find_if(ref.begin(), ref.end(), [&](double v) { return v > 0.1 * m; }) - ref.begin();
}

bool heard(const Found& f) { return f.score >= MATCH && f.level_dbfs >= HEARD_DBFS; }

struct Row {
  int delay_ms;
  double gain_db;
  bool double_talk;
};
void PrintTo(const Row& r, std::ostream* os) {
  *os << r.delay_ms << " ms, " << r.gain_db << " dB" << (r.double_talk ? ", double talk" : "");
}
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  return "delay" + std::to_string(info.param.delay_ms) + "ms_gain" + std::to_string(static_cast<int>(-info.param.gain_db)) +
         "dB" + (info.param.double_talk ? "_double_talk" : "");
}

class BothSidesRoom : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (auto why = pulse_.start()) GTEST_SKIP() << "no PulseAudio server for the test: " << *why;
    std::string why;
    them_pcm_ = orvalin::testing::espeak_pcm16k(THEM, &why);
    you_pcm_ = orvalin::testing::espeak_pcm16k(YOU, &why);
    if (them_pcm_.empty() || you_pcm_.empty()) GTEST_SKIP() << why;
    dir_ = "/tmp/orvalin-room-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    write_wav(dir_ + "/them.wav", them_pcm_);
    write_wav(dir_ + "/you.wav", you_pcm_);
    them_env_ = envelope(pcm16_samples(them_pcm_));
    you_env_ = envelope(pcm16_samples(you_pcm_));

    const Row row = GetParam();
    ASSERT_EQ(sh("pactl load-module module-null-sink sink_name=speakers"), 0);
    ASSERT_EQ(sh("pactl load-module module-null-sink sink_name=room"), 0);
    const std::string loopback = sh_out("pactl load-module module-loopback source=speakers.monitor sink=room "
                                        "source_dont_move=true sink_dont_move=true latency_msec=" +
                                        std::to_string(row.delay_ms));
    loopback_module_ = std::atoi(loopback.c_str());
    ASSERT_GT(loopback_module_, 0) << "module-loopback did not load";
    // The loopback's stream into the room carries the gain of the echo path.
    const std::string inputs = sh_out("pactl list sink-inputs");
    const std::regex block("Sink Input #([0-9]+)[^#]*Owner Module: " + std::to_string(loopback_module_) + "\\b");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(inputs, m, block)) << inputs;
    char factor[32];
    std::snprintf(factor, sizeof factor, "%.4f", std::pow(10.0, row.gain_db / 20.0));
    ASSERT_EQ(sh("pactl set-sink-input-volume " + m[1].str() + " " + factor), 0);
    // The loopback starts with the room's whole buffer (over a second) between the two and brings
    // it down to its own latency within about two seconds; the call starts once it has.
    const std::regex sink_latency("Sink Input #" + m[1].str() + "\\b[^#]*Sink Latency: ([0-9]+) usec");
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    while (true) {
      const std::string now = sh_out("pactl list sink-inputs");
      if (std::regex_search(now, m, sink_latency) && std::stol(m[1].str()) < 30000) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the loopback's latency does not settle: " << now;
      std::this_thread::sleep_for(200ms);
    }
  }
  void TearDown() override {
    if (assistant_) {
      orvalin::testing::await(ioc_, assistant_->stop());
      run_until(ioc_, [&] { return assistant_->pumps_running() == 0; });
    }
    if (raw_capture_) raw_capture_->stop();
    if (raw_system_) raw_system_->stop();
    for (const char* k : {"DEEPGRAM_API_KEY", "DEEPGRAM_BASE_URL"}) ::unsetenv(k);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    // The modules go with the private server; unloading them first keeps its log plain.
    if (loopback_module_ > 0) sh("pactl unload-module module-loopback");
    sh("pactl unload-module module-null-sink");
  }

  static void write_wav(const std::string& path, const std::string& pcm) {
    std::ofstream(path, std::ios::binary) << orvalin::wav::pcm16_file(pcm, 16000);
  }

  void start(const std::string& location) {
    ::setenv("DEEPGRAM_API_KEY", "dg-key", 1);
    ::setenv("DEEPGRAM_BASE_URL", deepgram_.base("ws").c_str(), 1);
    audio::CaptureHooks hooks = audio::CaptureHooks::platform_default();
    hooks.get_system_audio_cfg = [] {
      return std::optional(audio::sound_server_cfg("speakers.monitor", "Speakers", true));
    };
    hooks.get_microphone_cfg = [] { return std::optional(audio::sound_server_cfg("room.monitor", "Room", false)); };
    assistant_ = std::make_unique<core::VoiceAssistant>(ioc_.get_executor(), asr::RecognitionMode("flux"),
                                                        asr::AsrLocation(location), nullptr, 120, hooks,
                                                        asr::default_recognizer_factory(ioc_.get_executor()));
    boost::asio::co_spawn(ioc_, assistant_->start([this](const json::object& m) { events_.push_back(m); }),
                          [this](std::exception_ptr, bool ok) { started_ = ok; });
    ASSERT_TRUE(run_until(ioc_, [&] { return assistant_->is_running() || started_.has_value(); }, 10s));
    ASSERT_TRUE(assistant_->is_running());
    std::optional<bool> switched;
    boost::asio::co_spawn(ioc_, assistant_->switch_audio_source("both", [this](const json::object& m) {
      events_.push_back(m);
    }), [&](std::exception_ptr, bool ok) { switched = ok; });
    ASSERT_TRUE(run_until(ioc_, [&] { return switched.has_value(); }, 10s));
    ASSERT_TRUE(*switched);
    ASSERT_TRUE(assistant_->removes_echo()) << "WebRTC's echo canceller did not load";
    // The room as the microphone hears it, before any echo removal, for the measurements.
    raw_capture_ = audio::CaptureHooks::platform_default().make_capture(
        "microphone", audio::sound_server_cfg("room.monitor", "Room", false), raw_q_);
    raw_capture_->start();
    raw_system_ = audio::CaptureHooks::platform_default().make_capture(
        "system", audio::sound_server_cfg("speakers.monitor", "Speakers", true), raw_system_q_);
    raw_system_->start();
  }

  // The other party speaks; the user speaks after them, or into their sentence (double talk).
  void play_the_call() {
    const Row row = GetParam();
    run_for(ioc_, 400ms);
    std::thread them([&] { sh("paplay -d speakers " + dir_ + "/them.wav"); });
    const auto them_seconds = std::chrono::milliseconds(them_pcm_.size() / 32);
    run_for(ioc_, row.double_talk ? 3000ms : them_seconds + 700ms);
    std::thread you([&] { sh("paplay -d room " + dir_ + "/you.wav"); });
    while (true) {
      run_for(ioc_, 100ms);
      if (sh("pactl list short sink-inputs | grep -q protocol-native") != 0) break;  // both players done
    }
    them.join();
    you.join();
    run_for(ioc_, 600ms);
    echo_delay_estimate_ = assistant_->echo_delay_ms();
    raw_capture_->stop();
    raw_system_->stop();
  }

  // The audio of a connection to the stand-in (Flux sends raw PCM), as envelope.
  std::vector<double> sent_on(int connection) {
    std::string pcm;
    for (const auto& r : deepgram_.connection(connection).received) {
      if (r.binary) pcm += r.data;
    }
    return envelope(pcm16_samples(pcm));
  }
  // What a capture of the test's own recorded, as envelope, and when its first frame was heard.
  std::vector<double> recorded(audio::FrameQueue& q, std::chrono::steady_clock::time_point& first) {
    std::vector<float> s;
    while (auto f = q.try_pop()) {
      if (s.empty()) first = f->captured;
      const auto v = audiotest::as_samples(f->samples);
      s.insert(s.end(), v.begin(), v.end());
    }
    return envelope(s);
  }

  // What the stand-in recognises on a connection, sent back as ends of turn.
  void recognise(int connection, const std::vector<double>& sent) {
    int turn = 0;
    for (const auto* s : {&THEM, &YOU}) {
      if (!heard(find(*s == THEM ? them_env_ : you_env_, sent))) continue;
      json::object m{{"type", "TurnInfo"}, {"event", "EndOfTurn"}, {"turn_index", ++turn}, {"transcript", *s}};
      deepgram_.send_text(connection, json::serialize(m));
    }
  }
  std::vector<std::string> sentences_labelled(const std::string& side) {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.at("type") == "voice_recognition" && e.at("audio_source") == json::value(side)) out.emplace_back(e.at("text").as_string());
    }
    return out;
  }

  audiotest::PrivatePulse pulse_;
  boost::asio::io_context ioc_;
  FakeWsService deepgram_{ioc_};
  std::unique_ptr<core::VoiceAssistant> assistant_;
  std::optional<bool> started_;
  std::vector<json::object> events_;
  audio::FrameQueue raw_q_{6000}, raw_system_q_{6000};
  std::unique_ptr<audio::CaptureSource> raw_capture_, raw_system_;
  std::optional<int> echo_delay_estimate_;
  std::string dir_, them_pcm_, you_pcm_;
  std::vector<double> them_env_, you_env_;
  int loopback_module_ = 0;
};

TEST_P(BothSidesRoom, EchoIsRemovedAndEachSentenceIsHeardOnItsOwnSide) {
  const Row row = GetParam();
  ASSERT_NO_FATAL_FAILURE(start("client"));
  ASSERT_NO_FATAL_FAILURE(play_the_call());
  // Connection 1 is the recognizer of the assistant's start (the microphone, the user's side in
  // "both"); connection 2 the other party's, opened by the switch.
  ASSERT_EQ(deepgram_.connections().size(), 2u);
  const auto mic = sent_on(1);
  const auto sys = sent_on(2);
  std::chrono::steady_clock::time_point raw_start, raw_system_start;
  const auto raw = recorded(raw_q_, raw_start);
  const auto raw_system = recorded(raw_system_q_, raw_system_start);

  // Where the sentences are: the other party's in the system audio, the user's in both microphone
  // recordings (it lines them up).
  const Found them_sys = find(them_env_, sys), you_raw = find(you_env_, raw), you_mic = find(you_env_, mic);
  ASSERT_GE(them_sys.score, MATCH) << "the other party's sentence is not in the system audio";
  ASSERT_GE(you_raw.score, MATCH);
  ASSERT_GE(you_mic.score, MATCH) << "the user's sentence is not on the microphone path";
  const std::ptrdiff_t offset = you_mic.at - you_raw.at;  // microphone path frame = raw frame + offset
  // Its echo in the raw recording: the first 2.5 s of that sentence as the system audio carried
  // it (before the user may speak), found in the raw recording near the same place.
  const std::ptrdiff_t probe = std::min<std::ptrdiff_t>(250, static_cast<std::ptrdiff_t>(them_env_.size()));
  ASSERT_GE(static_cast<std::ptrdiff_t>(sys.size()), them_sys.at + probe);
  const std::vector<double> them_heard(sys.begin() + them_sys.at, sys.begin() + them_sys.at + probe);
  const std::ptrdiff_t around = std::max<std::ptrdiff_t>(0, them_sys.at - 40);
  const std::vector<double> raw_around(
      raw.begin() + std::min<std::ptrdiff_t>(around, static_cast<std::ptrdiff_t>(raw.size())),
      raw.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(raw.size()), them_sys.at + probe + 60));
  const Found echo_found = find(them_heard, raw_around);
  ASSERT_GE(echo_found.score, MATCH) << "the room does not echo the speakers";
  const std::ptrdiff_t echo_at = around + echo_found.at;
  // The room's delay, from the two recordings of the test's own and their capture times.
  const Found them_raw_system = find(them_env_, raw_system);
  const double room_delay_ms =
      static_cast<double>(echo_at - them_raw_system.at) * 10.0 +
      std::chrono::duration<double, std::milli>(raw_start - raw_system_start).count();

  // Echo only: from 2 s after the echo starts until it ends, or until the user starts speaking.
  std::ptrdiff_t from = echo_at + CONVERGENCE_FRAMES;
  std::ptrdiff_t to = echo_at + static_cast<std::ptrdiff_t>(them_env_.size());
  to = std::min(to, you_raw.at + first_loud(you_env_));
  ASSERT_GT(to - from, 30) << "too little echo alone to measure";
  ASSERT_GE(from + offset, 0);
  const double echo = mean(raw, from, to), left = mean(mic, from + offset, to + offset);
  const double erle = dbfs(echo) - dbfs(left);
  // The user's sentence alone (after the other party's, or its part after their end).
  std::ptrdiff_t you_from = you_raw.at;
  if (row.double_talk) you_from = std::max(you_from, echo_at + static_cast<std::ptrdiff_t>(them_env_.size()) + 10);
  const std::ptrdiff_t you_to = you_raw.at + static_cast<std::ptrdiff_t>(you_env_.size());
  ASSERT_GT(you_to - you_from, 50);
  const double level_change =
      dbfs(mean(mic, you_from + offset, you_to + offset)) - dbfs(mean(raw, you_from, you_to));
  // During double talk: the microphone path against the user's clean sentence over the overlap.
  std::optional<double> overlap_change;
  if (row.double_talk) {
    const std::ptrdiff_t o_from = you_raw.at + first_loud(you_env_), o_to = you_from;
    if (o_to - o_from > 20) {
      overlap_change = dbfs(mean(mic, o_from + offset, o_to + offset)) -
                       dbfs(mean(you_env_, static_cast<std::size_t>(o_from - you_raw.at),
                                 static_cast<std::size_t>(o_to - you_raw.at)));
    }
  }
  const char* report = std::getenv("ORVALIN_ROOM_REPORT");

  recognise(1, mic);
  recognise(2, sys);
  ASSERT_TRUE(run_until(ioc_, [&] { return !sentences_labelled("system").empty(); }, 5s));
  run_for(ioc_, 300ms);
  const auto them_side = sentences_labelled("system"), you_side = sentences_labelled("microphone");
  if (report) {
    std::ofstream(report, std::ios::app)
        << row.delay_ms << " ms, " << row.gain_db << " dB" << (row.double_talk ? ", double talk" : "")
        << ": room delay " << room_delay_ms << " ms, canceller's estimate "
        << (echo_delay_estimate_ ? std::to_string(*echo_delay_estimate_) + " ms" : std::string("none")) << ", ERLE " << erle << " dB, user's level " << level_change << " dB, echo in raw at "
        << dbfs(echo) << " dBFS, left " << dbfs(left) << " dBFS"
        << (overlap_change ? ", user's level during double talk " + std::to_string(*overlap_change) + " dB" : std::string())
        << ", system side " << them_side.size()
        << " sentence(s), microphone side " << you_side.size() << "\n";
  }
  EXPECT_GE(erle, 25.0);
  EXPECT_LE(std::fabs(level_change), 1.0);
  EXPECT_EQ(them_side, std::vector<std::string>{THEM});
  EXPECT_EQ(you_side, std::vector<std::string>{YOU});
  // Each side's level went to the pages under its own name.
  for (const char* side : {"system", "microphone"}) {
    EXPECT_TRUE(std::any_of(events_.begin(), events_.end(),
                            [&](const json::object& e) { return e.at("type") == "audio_level" && e.at("source") == json::value(side); }))
        << side;
  }
}

INSTANTIATE_TEST_SUITE_P(DelayAndGain, BothSidesRoom,
                         ::testing::Values(Row{40, -6, false}, Row{120, -20, false}, Row{80, -12, false},
                                           Row{80, -6, true}),
                         row_name);

// Meeting mode: the buffer holds both sides mixed into one mono track, the other party's sentence
// once (no echo of it added on) and each side at its own level.
class BothSidesMeeting : public BothSidesRoom {};

TEST_P(BothSidesMeeting, TheUploadedWavHoldsBothSentencesOnceEachAtTheirOwnLevels) {
  ASSERT_NO_FATAL_FAILURE(start("meeting"));
  ASSERT_NO_FATAL_FAILURE(play_the_call());
  const std::string wav = assistant_->snapshot_meeting_wav(40.0);
  ASSERT_GT(wav.size(), 44u);
  // The format of every meeting upload: 16 kHz mono 16-bit PCM.
  EXPECT_EQ(wav.substr(0, 44), orvalin::wav::pcm16_header(wav.size() - 44, 16000));
  const auto track = envelope(pcm16_samples(std::string_view(wav).substr(44)));
  const Found them = find(them_env_, track), you = find(you_env_, track);
  EXPECT_TRUE(heard(them)) << them.score << " " << them.level_dbfs;
  EXPECT_TRUE(heard(you)) << you.score << " " << you.level_dbfs;
  const double them_clean = find(them_env_, them_env_).level_dbfs, you_clean = find(you_env_, you_env_).level_dbfs;
  // The echo left in would add its energy to the other party's sentence (+1 dB at -6 dB).
  EXPECT_NEAR(them.level_dbfs, them_clean, 0.5);
  EXPECT_NEAR(you.level_dbfs, you_clean, 1.0);
  // Once: with each found sentence taken away, neither is found again.
  auto rest = track;
  for (const auto& [f, ref] : {std::pair{them, &them_env_}, std::pair{you, &you_env_}}) {
    std::fill_n(rest.begin() + f.at, ref->size(), 0.0);
  }
  EXPECT_FALSE(heard(find(them_env_, rest)));
  EXPECT_FALSE(heard(find(you_env_, rest)));
  if (const char* report = std::getenv("ORVALIN_ROOM_REPORT")) {
    std::ofstream(report, std::ios::app) << "meeting WAV: other party " << them.level_dbfs - them_clean
                                         << " dB from clean, user " << you.level_dbfs - you_clean << " dB\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Loud, BothSidesMeeting, ::testing::Values(Row{80, -6, false}), row_name);

}  // namespace
