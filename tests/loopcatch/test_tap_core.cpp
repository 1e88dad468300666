// The helper's buffer handling: channel gathering, the mono mix and the streaming resampler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tap_core.hpp"

using loopcatch::AudioBufferView;
using loopcatch::TapCore;

namespace {

AudioBufferView view(const std::vector<float>& ch) {
  return {ch.data(), static_cast<std::uint32_t>(ch.size() * sizeof(float))};
}

// x_i = i / 4096: exact in float, distinct, and small enough that sums stay exact.
std::vector<float> ramp(std::size_t begin, std::size_t end) {
  std::vector<float> v;
  for (std::size_t i = begin; i < end; ++i) v.push_back(static_cast<float>(i) / 4096.0f);
  return v;
}

// Feeds `signal` as stereo (identical channels) buffers of the given lengths; returns each chunk.
std::vector<std::vector<float>> feed_stereo(TapCore& core, const std::vector<float>& signal,
                                            const std::vector<std::size_t>& lengths, double rate) {
  std::vector<std::vector<float>> chunks;
  std::size_t at = 0;
  for (std::size_t len : lengths) {
    std::vector<float> ch(signal.begin() + static_cast<long>(at), signal.begin() + static_cast<long>(at + len));
    const AudioBufferView list[2] = {view(ch), view(ch)};
    std::vector<float> out;
    core.processBufferList(list, 2, rate, out);
    chunks.push_back(out);
    at += len;
  }
  return chunks;
}

std::vector<float> concat(const std::vector<std::vector<float>>& chunks) {
  std::vector<float> all;
  for (const auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
  return all;
}

}  // namespace

// The helper converts with the capture path's streaming resampler: whatever the buffer sizes,
// the output is what one resampler gives for the whole signal, and tones are rate-converted.
TEST(TapCore, BuffersOfAnySizeGiveTheStreamOfOneResampler) {
  for (double rate : {48000.0, 44100.0}) {
    SCOPED_TRACE(rate);
    const std::size_t seconds = 2;
    std::vector<float> x(static_cast<std::size_t>(rate) * seconds);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * double(i) / rate));

    std::vector<std::size_t> lengths;
    for (std::size_t left = x.size(), i = 0; left > 0; ++i) {
      const std::size_t len = std::min(left, std::size_t{441 + (i % 7) * 97});  // uneven sizes
      lengths.push_back(len);
      left -= len;
    }
    TapCore core;
    const auto out = concat(feed_stereo(core, x, lengths, rate));
    ASSERT_NE(core.resampler(), nullptr);
    EXPECT_EQ(core.resampler()->in_rate(), static_cast<int>(rate));
    EXPECT_NEAR(static_cast<double>(out.size()), 16000.0 * seconds, 1.0);

    orvalin::audio::StreamResampler reference(static_cast<int>(rate), 16000);
    EXPECT_EQ(out, reference.process(x));

    // The 1 kHz tone at 16 kHz, delayed by the filter: no seam anywhere.
    const double delay = core.resampler()->delay_seconds();
    double worst = 0;
    for (std::size_t m = 160; m < out.size(); ++m) {
      const double t = double(m) / 16000.0 - delay;
      worst = std::max(worst, std::abs(out[m] - 0.5 * std::sin(2 * M_PI * 1000.0 * t)));
    }
    EXPECT_LT(worst, 0.5e-3);
  }
}

// A 10 kHz tone of system audio must not come back at 6 kHz (48 kHz) or 6.05 kHz (44.1 kHz).
TEST(TapCore, ToneAboveEightKilohertzDoesNotFoldBack) {
  for (double rate : {48000.0, 44100.0}) {
    std::vector<float> x(static_cast<std::size_t>(rate));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 10000.0 * double(i) / rate));
    TapCore core;
    const auto out = concat(feed_stereo(core, x, std::vector<std::size_t>(x.size() / 480, 480), rate));
    double sum = 0;
    for (std::size_t m = 160; m < out.size(); ++m) sum += double(out[m]) * out[m];
    const double level_db = 20 * std::log10(std::sqrt(sum / double(out.size() - 160)) / (0.5 / std::sqrt(2.0)));
    EXPECT_LT(level_db, -60.0) << rate;
  }
}

// At the output rate itself the output is the mono mix, which shows exactly what was mixed.
struct MixCase {
  const char* name;
  std::vector<std::vector<float>> channels;  // an empty channel stands for a null data pointer
  std::vector<float> mono;                   // expected mix
};

class TapCoreMix : public ::testing::TestWithParam<MixCase> {};

TEST_P(TapCoreMix, MixesTheGatheredChannelsInListOrder) {
  const auto& c = GetParam();
  std::vector<AudioBufferView> list;
  for (const auto& ch : c.channels) list.push_back(ch.empty() ? AudioBufferView{nullptr, 64} : view(ch));
  TapCore core;
  std::vector<float> out;
  core.processBufferList(list.data(), list.size(), 16000.0, out);
  EXPECT_EQ(out, c.mono);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, TapCoreMix,
    ::testing::Values(
        MixCase{"OneChannelUnchanged", {{0.5f, -0.25f, 0.125f}}, {0.5f, -0.25f, 0.125f}},
        MixCase{"OppositeChannelsCancel", {{0.5f, -0.5f}, {-0.5f, 0.5f}}, {0.0f, 0.0f}},
        MixCase{"UnequalLengthsKeepTheCommonStart", {{1.0f, 2.0f, 3.0f, 4.0f, 5.0f}, {3.0f, 4.0f, 5.0f}},
                {2.0f, 3.0f, 4.0f}},
        MixCase{"NullBufferLeftOutOfTheMean", {{}, {1.0f, 2.0f}, {3.0f, 6.0f}}, {2.0f, 4.0f}},
        MixCase{"ThreeChannelsDivideByThree", {{1.0f}, {2.0f}, {6.0f}}, {3.0f}}),
    [](const auto& info) { return std::string(info.param.name); });

// A buffer that yields nothing (no list, only null data, or no whole sample) writes nothing and
// leaves the resampler state alone, so the next good buffer continues seamlessly.
TEST(TapCore, UnreadableBufferLeavesNoTrace) {
  const auto x = ramp(0, 960);
  const std::vector<float> first(x.begin(), x.begin() + 480), second(x.begin() + 480, x.end());
  const std::vector<float> tiny = {0.0f};

  TapCore clean, disturbed;
  std::vector<float> a1, a2, b1, b2, junk;
  const AudioBufferView l1[2] = {view(first), view(first)};
  const AudioBufferView l2[2] = {view(second), view(second)};
  clean.processBufferList(l1, 2, 48000.0, a1);
  clean.processBufferList(l2, 2, 48000.0, a2);

  disturbed.processBufferList(l1, 2, 48000.0, b1);
  const AudioBufferView nulls[2] = {{nullptr, 1920}, {nullptr, 1920}};
  const AudioBufferView short_data[1] = {{tiny.data(), 3}};  // less than one float
  disturbed.processBufferList(nulls, 2, 48000.0, junk);
  EXPECT_TRUE(junk.empty());
  disturbed.processBufferList(short_data, 1, 48000.0, junk);
  EXPECT_TRUE(junk.empty());
  disturbed.processBufferList(nullptr, 0, 48000.0, junk);
  EXPECT_TRUE(junk.empty());
  disturbed.processBufferList(l2, 2, 48000.0, b2);

  EXPECT_EQ(a1, b1);
  EXPECT_EQ(a2, b2);
}

// A rate reported as 0 or below is taken as 48 kHz.
TEST(TapCore, MissingRateMeansFortyEightKilohertz) {
  const auto x = ramp(0, 1024);
  for (double rate : {0.0, -1.0}) {
    TapCore reported, assumed;
    EXPECT_EQ(feed_stereo(reported, x, {1024}, rate), feed_stereo(assumed, x, {1024}, 48000.0)) << rate;
  }
}
