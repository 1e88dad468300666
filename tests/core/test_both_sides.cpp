// BothSides: the order in which the two sides come out and the mix (without an echo canceller),
// and what a stall of the system audio does to echo removal (with WebRTC's, where it loads).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/both_sides.hpp"

namespace audio = orvalin::audio;
namespace core = orvalin::core;
using namespace std::chrono_literals;

namespace {

const auto T0 = std::chrono::steady_clock::time_point{} + 1h;

audio::CaptureFrame frame(const char* source, float value, std::chrono::milliseconds at) {
  audio::CaptureFrame f{source, std::string(audio::FRAME_FLOAT_BYTES, '\0'), at.count() < 0 ? std::chrono::steady_clock::time_point{} : T0 + at};
  for (int i = 0; i < audio::FRAME_SAMPLES; ++i) std::memcpy(f.samples.data() + 4 * i, &value, 4);
  return f;
}
float first_sample(const audio::CaptureFrame& f) {
  float v;
  std::memcpy(&v, f.samples.data(), 4);
  return v;
}
std::string drain_sides(core::BothSides& b) {
  std::string order;
  while (auto f = b.next_side()) order += f->source == "system" ? 'S' : 'M';
  return order;
}

TEST(BothSides, AMicrophoneFrameWaitsUntilTheSystemAudioHasBeenHeardUpToIt) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, int>> frames;  // source, capture time in ms (-1: unknown)
    bool flush;
    std::string order;
  };
  const std::vector<Case> cases{
      {"system first, as heard", {{"system", 0}, {"microphone", 0}}, false, "SM"},
      {"microphone ahead of the system audio waits for it", {{"microphone", 10}, {"system", 0}, {"system", 10}}, false, "SSM"},
      {"a frame without a capture time passes", {{"microphone", -1}}, false, "M"},
      {"a held frame passes on flush", {{"microphone", 50}}, true, "M"},
      {"no longer than the hold when the system audio is quiet",
       {{"microphone", 0}, {"microphone", 10}, {"microphone", 20}, {"microphone", 30}, {"microphone", 40},
        {"microphone", 50}, {"microphone", 60}, {"microphone", 70}, {"microphone", 80}, {"microphone", 90},
        {"microphone", 100}},
       false, "M"},
      {"another source is ignored", {{"both", 0}}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::BothSides both(nullptr);
    for (const auto& [source, ms] : c.frames) both.add(frame(source, 0.1f, std::chrono::milliseconds(ms)));
    if (c.flush) both.flush();
    EXPECT_EQ(drain_sides(both), c.order);
  }
}

TEST(BothSides, TheMixAddsTheSidesFrameByFrameAndGoesOnWithoutAStalledSide) {
  core::BothSides both(nullptr);
  both.add(frame("system", 0.25f, 0ms));
  EXPECT_FALSE(both.next_mix()) << "mixed before the other side came";
  both.add(frame("microphone", 0.5f, 0ms));
  auto mixed = both.next_mix();
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->source, "both");
  EXPECT_FLOAT_EQ(first_sample(*mixed), 0.75f);  // each side at its own level
  EXPECT_FALSE(both.next_mix());

  // The microphone stops delivering: the system audio goes on alone once it is too far ahead.
  for (std::size_t i = 1; i <= core::BothSides::MAX_MIX_WAIT + 1; ++i) {
    both.add(frame("system", 0.25f, std::chrono::milliseconds(10 * i)));
  }
  mixed = both.next_mix();
  ASSERT_TRUE(mixed);
  EXPECT_FLOAT_EQ(first_sample(*mixed), 0.25f);
}

// System audio that stops coming for a second and then comes all at once (a stalled capture):
// the microphone frames of that time go on after the hold, and once the far end has caught up the
// echo must be removed as well as before. Synthetic speech-like noise as the far end, its echo 60 ms
// later at -6 dB in the microphone.
TEST(BothSides, EchoIsRemovedAsBeforeOnceStalledSystemAudioHasCaughtUp) {
  core::BothSides both(std::make_unique<orvalin::asr::EchoCanceller>());
  if (!both.removes_echo()) GTEST_SKIP() << both.canceller()->unavailable_reason();
  {
    // The microphone before any system audio: the first frame goes after the hold.
    core::BothSides first(std::make_unique<orvalin::asr::EchoCanceller>());
    for (int f = 0; f <= static_cast<int>(core::BothSides::MAX_NEAR_HOLD); ++f) {
      first.add(frame("microphone", 0.1f, std::chrono::milliseconds(10 * f)));
    }
    EXPECT_EQ(drain_sides(first), "M");
  }
  constexpr int FRAMES = 1200, STALL_AT = 500, STALL = 100, N = audio::FRAME_SAMPLES;
  constexpr int ECHO_DELAY = 6 * N;
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> far(FRAMES * N), mic(FRAMES * N);
  float smooth = 0;
  for (int i = 0; i < FRAMES * N; ++i) {
    smooth = 0.7f * smooth + 0.3f * noise(rng);
    far[i] = 0.2f * (0.5f + 0.5f * std::sin(static_cast<float>(i) * 6.2832f / 8000.0f)) * smooth;
  }
  for (int i = 0; i < FRAMES * N; ++i) mic[i] = (i >= ECHO_DELAY ? 0.5f * far[i - ECHO_DELAY] : 0.0f) + 0.0005f * noise(rng);
  auto at = [](const std::vector<float>& v, const char* source, int f) {
    audio::CaptureFrame c{source, std::string(audio::FRAME_FLOAT_BYTES, '\0'), T0 + f * 10ms};
    std::memcpy(c.samples.data(), &v[static_cast<std::size_t>(f * N)], audio::FRAME_FLOAT_BYTES);
    return c;
  };
  std::vector<double> in(FRAMES), out(FRAMES);
  int next_far = 0;
  for (int f = 0; f < FRAMES; ++f) {
    if (f < STALL_AT || f >= STALL_AT + STALL) {
      while (next_far <= f) both.add(at(far, "system", next_far++));
    }
    both.add(at(mic, "microphone", f));
    while (auto side = both.next_side()) {
      if (side->source != "microphone") continue;
      const auto i = static_cast<std::size_t>((side->captured - T0) / 10ms);
      const auto* cleaned = reinterpret_cast<const float*>(side->samples.data());
      for (int k = 0; k < N; ++k) {
        in[i] += mic[i * N + k] * mic[i * N + k];
        out[i] += cleaned[k] * cleaned[k];
      }
    }
  }
  auto erle_db = [&](int from, int to) {
    double heard = 0, left = 0;
    for (int i = from; i < to; ++i) heard += in[i], left += out[i];
    return 10.0 * std::log10(heard / left);
  };
  const double before = erle_db(200, STALL_AT), after = erle_db(STALL_AT + STALL, STALL_AT + STALL + 50);
  EXPECT_GT(before, 15.0) << "the fixture's echo is not removed to begin with";
  EXPECT_GE(after, before - 3.0) << "the half second after the stall";
}

}  // namespace
