// BothSides: the order in which the two sides come out and the mix (without an echo canceller),
// and what a stall of the system audio does to echo removal (with WebRTC's, where it loads).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <tuple>
#include <algorithm>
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

// A far end of synthetic speech-like noise and its echo at -6 dB in the microphone, 60 ms later
// (or `later_ms` from frame `change_at` on), given to BothSides with the real canceller in the
// order and with the capture times of a delivery plan; what the microphone side lost per frame is
// kept.
struct EchoRoom {
  static constexpr int FRAMES = 1200, N = audio::FRAME_SAMPLES;
  std::vector<float> far, mic;
  std::vector<double> in, out;

  explicit EchoRoom(int later_ms = 60, int change_at = FRAMES) : far(FRAMES * N), mic(FRAMES * N), in(FRAMES), out(FRAMES) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    float smooth = 0;
    for (int i = 0; i < FRAMES * N; ++i) {
      smooth = 0.7f * smooth + 0.3f * noise(rng);
      far[i] = 0.2f * (0.5f + 0.5f * std::sin(static_cast<float>(i) * 6.2832f / 8000.0f)) * smooth;
    }
    for (int i = 0; i < FRAMES * N; ++i) {
      const int delay = (i < change_at * N ? 60 : later_ms) * N / audio::FRAME_MS;
      mic[i] = (i >= delay ? 0.5f * far[i - delay] : 0.0f) + 0.0005f * noise(rng);
    }
  }
  // One delivered frame: the side, its index (its real capture time is T0 + 10 ms each) and the
  // capture time it is stamped with; no side: the pump found nothing (`flush`).
  struct Delivery {
    const char* source;
    int index;
    std::chrono::milliseconds stamped;
  };
  void play(core::BothSides& both, const std::vector<Delivery>& plan) {
    for (const auto& d : plan) {
      if (d.source == nullptr) {
        both.flush();
        continue;
      }
      const auto& v = std::string(d.source) == "system" ? far : mic;
      audio::CaptureFrame c{d.source, std::string(audio::FRAME_FLOAT_BYTES, '\0'), T0 + d.stamped};
      std::memcpy(c.samples.data(), &v[static_cast<std::size_t>(d.index * N)], audio::FRAME_FLOAT_BYTES);
      both.add(std::move(c));
      while (auto side = both.next_side()) {
        if (side->source != "microphone") continue;
        const auto i = static_cast<std::size_t>(next_out_++);
        const auto* cleaned = reinterpret_cast<const float*>(side->samples.data());
        for (int k = 0; k < N; ++k) {
          in[i] += mic[i * N + k] * mic[i * N + k];
          out[i] += cleaned[k] * cleaned[k];
        }
      }
    }
  }
  double erle_db(int from, int to) const {
    double heard = 0, left = 0;
    for (int i = from; i < to; ++i) heard += in[i], left += out[i];
    return 10.0 * std::log10(heard / left);
  }

 private:
  int next_out_ = 0;
};

// System audio that stops coming and then comes all at once (a capture held up on a busy machine):
// for a few hundred ms the microphone waits for it, and its echo is removed during the stall as
// well as before; after a second the microphone goes on without it, and once the far end has
// caught up the echo must be removed as well as before.
TEST(BothSides, EchoIsRemovedAsBeforeWhenSystemAudioStalls) {
  {
    // The microphone before any system audio: the first frame goes after the short hold.
    core::BothSides first(std::make_unique<orvalin::asr::EchoCanceller>());
    if (!first.removes_echo()) GTEST_SKIP() << first.canceller()->unavailable_reason();
    for (int f = 0; f <= static_cast<int>(core::BothSides::MAX_NEAR_HOLD); ++f) {
      first.add(frame("microphone", 0.1f, std::chrono::milliseconds(10 * f)));
    }
    EXPECT_EQ(drain_sides(first), "M");
  }
  struct Case {
    const char* name;
    int stall;          // frames without system audio, from frame 500
    int from, to;       // the frames measured
  };
  const std::vector<Case> cases{
      {"300 ms: during the stall", 30, 500, 530},
      {"300 ms: the half second after", 30, 530, 580},
      {"1 s: the half second after", 100, 600, 650},
  };
  constexpr int STALL_AT = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::BothSides both(std::make_unique<orvalin::asr::EchoCanceller>());
    EchoRoom room;
    std::vector<EchoRoom::Delivery> plan;
    int next_far = 0;
    for (int f = 0; f < EchoRoom::FRAMES; ++f) {
      if (f < STALL_AT || f >= STALL_AT + c.stall) {
        for (; next_far <= f; ++next_far) plan.push_back({"system", next_far, next_far * 10ms});
      }
      plan.push_back({"microphone", f, f * 10ms});
      // The pump finds nothing in the meantime now and then.
      if (f % 5 == 0) plan.push_back({nullptr, 0, 0ms});
    }
    room.play(both, plan);
    const double before = room.erle_db(200, STALL_AT), measured = room.erle_db(c.from, c.to);
    EXPECT_GT(before, 15.0) << "the fixture's echo is not removed to begin with";
    EXPECT_GE(measured, before - 3.0);
  }
}

// The echo's delay changes (the user moved the call to other loudspeakers): it is found again and
// removed as well as before.
TEST(BothSides, EchoIsFollowedWhenItsDelayChanges) {
  core::BothSides both(std::make_unique<orvalin::asr::EchoCanceller>());
  if (!both.removes_echo()) GTEST_SKIP() << both.canceller()->unavailable_reason();
  constexpr int CHANGE_AT = 500;
  EchoRoom room(200, CHANGE_AT);
  std::vector<EchoRoom::Delivery> plan;
  for (int f = 0; f < EchoRoom::FRAMES; ++f) {
    plan.push_back({"system", f, f * 10ms});
    plan.push_back({"microphone", f, f * 10ms});
  }
  room.play(both, plan);
  const double before = room.erle_db(200, CHANGE_AT), after = room.erle_db(CHANGE_AT + 300, EchoRoom::FRAMES);
  EXPECT_GT(before, 15.0);
  EXPECT_GE(after, before - 3.0) << "from 3 s after the change";
  const auto delay = both.canceller()->delay_ms();
  ASSERT_TRUE(delay.has_value());
  EXPECT_NEAR(*delay, 200, 20);
}

// Captures on a busy machine hand their frames over late now and then, all that came meanwhile in
// one piece stamped back from its arrival. The canceller must not notice: the echo is removed in
// every second as well as when each frame comes on time.
TEST(BothSides, LateDeliveriesDoNotDisturbEchoRemoval) {
  struct Case {
    const char* name;
    bool far_late, mic_late;
  };
  const std::vector<Case> cases{
      {"system audio late now and then", true, false},
      {"microphone late now and then", false, true},
      {"both late now and then", true, true},
  };
  auto plan_for = [](bool far_late, bool mic_late, unsigned seed) {
    // Each side's frame i is complete at (i + 1) * 10 ms plus a phase; a delivery takes every
    // frame complete by then. One delivery in 15 comes 20-70 ms late.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> late(20, 70), chance(0, 14);
    struct Timed {
      int at_us;
      EchoRoom::Delivery d;
    };
    std::vector<Timed> timed;
    for (const auto& [source, phase_us, jitter] : {std::tuple{"system", 3000, far_late}, std::tuple{"microphone", 7000, mic_late}}) {
      int next = 0;
      for (int tick = 1; next < EchoRoom::FRAMES; ++tick) {
        int at_us = tick * 10000 + phase_us;
        if (jitter && chance(rng) == 0) at_us += late(rng) * 1000;
        const int complete = std::min(EchoRoom::FRAMES, (at_us - phase_us) / 10000);
        for (int i = next; i < complete; ++i) {
          timed.push_back({at_us, {source, i, std::chrono::milliseconds((at_us - (complete - i) * 10000) / 1000)}});
        }
        next = std::max(next, complete);
        tick = std::max(tick, (at_us - phase_us) / 10000);
      }
    }
    std::stable_sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) { return a.at_us < b.at_us; });
    std::vector<EchoRoom::Delivery> plan;
    for (const auto& t : timed) plan.push_back(t.d);
    return plan;
  };
  core::BothSides probe(std::make_unique<orvalin::asr::EchoCanceller>());
  if (!probe.removes_echo()) GTEST_SKIP() << probe.canceller()->unavailable_reason();
  EchoRoom on_time;
  {
    core::BothSides both(std::make_unique<orvalin::asr::EchoCanceller>());
    on_time.play(both, plan_for(false, false, 1));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoRoom room;
    core::BothSides both(std::make_unique<orvalin::asr::EchoCanceller>());
    room.play(both, plan_for(c.far_late, c.mic_late, 3));
    for (int from = 200; from + 100 <= EchoRoom::FRAMES - 20; from += 100) {
      EXPECT_GE(room.erle_db(from, from + 100), on_time.erle_db(from, from + 100) - 1.0) << "second from frame " << from;
    }
  }
}

}  // namespace
