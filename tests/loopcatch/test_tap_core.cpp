// The helper's buffer handling: channel gathering, the mono mix and the streaming resampler.
#include <gtest/gtest.h>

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

// 48 kHz is decimation by 3 trailing by one sample: x0 (repeated first sample), x2, x5, x8, ...
// Two 1024-frame buffers give 342 then 341 samples, identical to one 2048-frame buffer.
TEST(TapCore, FortyEightKilohertzIsDecimationTrailingByOneAcrossBuffers) {
  const auto x = ramp(0, 2048);

  TapCore split;
  const auto chunks = feed_stereo(split, x, {1024, 1024}, 48000.0);
  ASSERT_EQ(chunks[0].size(), 342u);
  ASSERT_EQ(chunks[1].size(), 341u);

  TapCore whole;
  const auto one = feed_stereo(whole, x, {2048}, 48000.0);
  const auto all = concat(chunks);
  ASSERT_EQ(one[0].size(), 683u);
  EXPECT_EQ(all, one[0]);

  EXPECT_EQ(all[0], x[0]);
  for (std::size_t j = 1; j < all.size(); ++j) {
    ASSERT_EQ(all[j], x[3 * j - 1]) << "output sample " << j;
  }
  EXPECT_EQ(whole.carry, x.back());
  EXPECT_TRUE(whole.haveCarry);
}

// 44.1 kHz: step 2.75625, interpolated between neighbours, 16 000 samples per second on average,
// the same whatever the buffer sizes.
TEST(TapCore, FortyFourOneKilohertzInterpolatesAcrossBuffers) {
  const double step = 44100.0 / 16000.0;
  ASSERT_DOUBLE_EQ(step, 2.75625);
  const std::size_t seconds = 3;
  const auto x = ramp(0, 44100 * seconds);

  std::vector<std::size_t> lengths;
  for (std::size_t left = x.size(), i = 0; left > 0; ++i) {
    const std::size_t len = std::min(left, std::size_t{441 + (i % 7) * 97});  // uneven sizes
    lengths.push_back(len);
    left -= len;
  }
  TapCore core;
  const auto out = concat(feed_stereo(core, x, lengths, 44100.0));
  EXPECT_NEAR(static_cast<double>(out.size()), 16000.0 * seconds, 1.0);

  // On the ramp e[k] = x(k-1), so output j sits at x(j*step - 1), i.e. (j*step - 1) / 4096.
  for (std::size_t j = 1; j < out.size(); ++j) {
    const double expected = (static_cast<double>(j) * step - 1.0) / 4096.0;
    ASSERT_NEAR(out[j], expected, 2e-5) << "output sample " << j;
  }

  TapCore whole;
  const auto one = feed_stereo(whole, x, {x.size()}, 44100.0)[0];
  ASSERT_EQ(one.size(), out.size());
  for (std::size_t j = 0; j < out.size(); ++j) ASSERT_NEAR(out[j], one[j], 1e-6);
}

// At the output rate itself (step 1) the output is the mono mix delayed by one sample, which
// shows exactly what was mixed.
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
  ASSERT_EQ(out.size(), c.mono.size());
  EXPECT_EQ(out[0], c.mono[0]);
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i], c.mono[i - 1]) << i;
  EXPECT_EQ(core.carry, c.mono.back());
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
  const double pos = disturbed.resampPos;
  const float carry = disturbed.carry;
  const AudioBufferView nulls[2] = {{nullptr, 1920}, {nullptr, 1920}};
  const AudioBufferView short_data[1] = {{tiny.data(), 3}};  // less than one float
  disturbed.processBufferList(nulls, 2, 48000.0, junk);
  EXPECT_TRUE(junk.empty());
  disturbed.processBufferList(short_data, 1, 48000.0, junk);
  EXPECT_TRUE(junk.empty());
  disturbed.processBufferList(nullptr, 0, 48000.0, junk);
  EXPECT_TRUE(junk.empty());
  EXPECT_EQ(disturbed.resampPos, pos);
  EXPECT_EQ(disturbed.carry, carry);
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
