// BothSides without an echo canceller: the order in which the two sides come out, and the mix.
#include <gtest/gtest.h>

#include <cstring>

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

}  // namespace
