// Frame conversions of the capture path: resampler against a direct evaluation of its design,
// decimation, mixing to mono and 16-bit PCM.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <numeric>
#include <vector>

#include "audio/audio_capture.hpp"
#include "audio/resampler.hpp"

namespace orvalin::audio {
namespace {

// ---- reference: the design evaluated straight from its definition ----

double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 200; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < 1e-17 * sum) break;
  }
  return sum;
}

// Kaiser(5.0) low-pass of 20·max+1 taps, cut-off 1/max of Nyquist, unity DC gain times `up`.
std::vector<double> reference_filter(int up, int down) {
  const int mx = std::max(up, down);
  const int half = 10 * mx;
  const int taps = 2 * half + 1;
  std::vector<double> h(taps);
  double sum = 0;
  for (int n = 0; n < taps; ++n) {
    const double t = n - half;
    const double fc = 1.0 / mx;
    const double arg = std::numbers::pi * fc * t;
    const double s = t == 0 ? 1.0 : std::sin(arg) / arg;
    const double r = t / half;
    const double w = bessel_i0(5.0 * std::sqrt(1 - r * r)) / bessel_i0(5.0);
    h[n] = fc * s * w;
    sum += h[n];
  }
  for (double& v : h) v = v / sum * up;
  return h;
}

// Zero-stuff by `up`, filter with the centred design, keep every `down`-th: ⌈n·up/down⌉ outputs.
std::vector<double> reference_resample(const std::vector<double>& x, int up, int down) {
  const int g = std::gcd(up, down);
  up /= g;
  down /= g;
  const std::vector<double> h = reference_filter(up, down);
  const long long half = (static_cast<long long>(h.size()) - 1) / 2;
  const long long n = static_cast<long long>(x.size());
  const long long n_out = (n * up + down - 1) / down;
  std::vector<double> y(n_out, 0.0);
  for (long long m = 0; m < n_out; ++m) {
    const long long centre = m * down;  // position in the zero-stuffed signal
    for (long long j = centre - half; j <= centre + half; ++j) {
      if (j < 0 || j % up != 0 || j / up >= n) continue;
      y[m] += h[centre - j + half] * x[j / up];
    }
  }
  return y;
}

std::vector<float> tone(double freq, double rate, std::size_t n, double amplitude = 0.8) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * i / rate));
  return x;
}

double rms(std::span<const float> v) {
  double s = 0;
  for (float f : v) s += double(f) * f;
  return std::sqrt(s / v.size());
}

// ---- resampler ----

TEST(Resampler, FilterDesignMatchesDefinition) {
  const std::vector<double> ours = design_polyphase_filter(160, 441);
  const std::vector<double> ref = reference_filter(160, 441);
  ASSERT_EQ(ours.size(), 20u * 441 + 1);
  ASSERT_EQ(ours.size(), ref.size());
  for (std::size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(ours[i], ref[i], 1e-12) << "tap " << i;
}

TEST(Resampler, BlocksMatchDirectEvaluationAtEveryPolyphaseRate) {
  struct Case {
    int rate, up, down;
  };
  for (const Case c : {Case{44100, 160, 441}, Case{22050, 320, 441}, Case{24000, 2, 3}, Case{8000, 2, 1},
                       Case{11025, 640, 441}}) {
    SCOPED_TRACE(c.rate);
    const PolyphaseResampler rs(SAMPLE_RATE, c.rate);
    EXPECT_EQ(rs.up(), c.up);
    EXPECT_EQ(rs.down(), c.down);
    // A block of one 10 ms capture callback, with content near both band edges.
    const std::size_t n = static_cast<std::size_t>(block_size(c.rate));
    std::vector<float> block(n);
    std::vector<double> block_d(n);
    for (std::size_t i = 0; i < n; ++i) {
      block_d[i] = 0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / c.rate) +
                   0.3 * std::sin(2 * std::numbers::pi * 3700.0 * i / c.rate + 0.7);
      block[i] = static_cast<float>(block_d[i]);
    }
    const std::vector<float> ours = rs.process(block);
    const std::vector<double> ref = reference_resample(block_d, SAMPLE_RATE, c.rate);
    ASSERT_EQ(ours.size(), ref.size());
    EXPECT_EQ(ours.size(), static_cast<std::size_t>(FRAME_SAMPLES));
    for (std::size_t m = 0; m < ref.size(); ++m) ASSERT_NEAR(ours[m], ref[m], 2e-5) << "sample " << m;
  }
}

TEST(Resampler, OutputLengthIsCeilingOfRatio) {
  const PolyphaseResampler rs(160, 441);
  for (std::size_t n : {0u, 1u, 2u, 3u, 440u, 441u, 442u, 1000u}) {
    EXPECT_EQ(rs.output_size(n), (n * 160 + 440) / 441) << n;
    EXPECT_EQ(rs.process(std::vector<float>(n, 0.1f)).size(), rs.output_size(n));
  }
}

TEST(Resampler, SineFrom44100IsAlignedAndKeepsItsAmplitude) {
  const PolyphaseResampler rs(SAMPLE_RATE, 44100);
  const std::size_t n = 4410;  // 100 ms: the interior is far from the zero-padded edges
  for (double freq : {1000.0, 3500.0, 6000.0}) {
    SCOPED_TRACE(freq);
    const std::vector<float> out = rs.process(tone(freq, 44100, n));
    ASSERT_EQ(out.size(), 1600u);
    // Output m is input time m/16000 s: compare with the tone sampled there.
    double worst = 0;
    for (std::size_t m = 100; m < 1500; ++m) {
      const double expected = 0.8 * std::sin(2 * std::numbers::pi * freq * m / 16000.0);
      worst = std::max(worst, std::abs(out[m] - expected));
    }
    EXPECT_LT(worst, 0.8 * 0.01) << "largest deviation from the aligned tone";
    EXPECT_NEAR(rms(std::span(out).subspan(100, 1400)), 0.8 / std::sqrt(2.0), 0.8 * 0.01);
  }
}

TEST(Resampler, RejectsToneAboveOutputNyquist) {
  const PolyphaseResampler rs(SAMPLE_RATE, 44100);
  for (double freq : {10000.0, 12000.0, 18000.0}) {
    const std::vector<float> out = rs.process(tone(freq, 44100, 4410));
    const double level_db = 20 * std::log10(rms(std::span(out).subspan(100, 1400)) / (0.8 / std::sqrt(2.0)));
    EXPECT_LT(level_db, -40.0) << freq << " Hz came through at " << level_db << " dB";
  }
}

// ---- frame conversion per device rate ----

TEST(FrameConverter, EveryTableRateGivesOne160SampleFramePerBlock) {
  struct Case {
    int rate, block, decimation, up, down;
  };
  const Case cases[] = {{16000, 160, 0, 0, 0},  {32000, 320, 2, 0, 0},   {48000, 480, 3, 0, 0},
                        {96000, 960, 6, 0, 0},  {192000, 1920, 12, 0, 0}, {44100, 441, 0, 160, 441},
                        {22050, 220, 0, 320, 441}, {24000, 240, 0, 2, 3},  {8000, 80, 0, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(block_size(c.rate), c.block);
    for (int channels : {1, 2}) {
      FrameConverter conv(c.rate, channels);
      EXPECT_EQ(conv.decimation(), c.decimation);
      if (c.up) {
        ASSERT_NE(conv.resampler(), nullptr);
        EXPECT_EQ(conv.resampler()->up(), c.up);
        EXPECT_EQ(conv.resampler()->down(), c.down);
      } else {
        EXPECT_EQ(conv.resampler(), nullptr);
      }
      const std::vector<float> block(static_cast<std::size_t>(c.block * channels), 0.25f);
      EXPECT_EQ(conv.convert(block.data(), c.block).size(), 160u);
    }
  }
}

TEST(FrameConverter, WholeMultipleKeepsEveryKthSampleFromTheFirst) {
  FrameConverter conv(48000, 1);
  std::vector<float> ramp(480);
  std::iota(ramp.begin(), ramp.end(), 0.0f);
  const auto out = conv.convert(ramp.data(), ramp.size());
  ASSERT_EQ(out.size(), 160u);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 3.0f * i);

  // Stereo 48 kHz: mixed first, then picked.
  FrameConverter stereo(48000, 2);
  std::vector<float> interleaved(960);
  for (std::size_t f = 0; f < 480; ++f) {
    interleaved[2 * f] = static_cast<float>(f);
    interleaved[2 * f + 1] = static_cast<float>(f) + 2.0f;
  }
  const auto mixed = stereo.convert(interleaved.data(), 480);
  ASSERT_EQ(mixed.size(), 160u);
  EXPECT_EQ(mixed[0], 1.0f);
  EXPECT_EQ(mixed[1], 4.0f);
  EXPECT_EQ(mixed[159], 478.0f);
}

TEST(FrameConverter, RefusesRatesAndChannelCountsOutsideTheSupportedRange) {
  EXPECT_THROW(FrameConverter(0, 1), std::invalid_argument);
  EXPECT_THROW(FrameConverter(-44100, 1), std::invalid_argument);
  EXPECT_THROW(FrameConverter(MAX_NATIVE_RATE + 1, 1), std::invalid_argument);
  EXPECT_THROW(FrameConverter(48000, 0), std::invalid_argument);
  EXPECT_THROW(FrameConverter(48000, 65), std::invalid_argument);
}

// ---- to_mono ----

TEST(ToMono, MeansChannelsAndLeavesOneChannelAlone) {
  const std::vector<float> mono = {0.1f, -0.2f, 0.3f};
  EXPECT_EQ(to_mono(mono, 1), mono);

  const std::vector<float> opposite = {0.5f, -0.5f, -1.0f, 1.0f, 0.25f, -0.25f};
  EXPECT_EQ(to_mono(opposite, 2), (std::vector<float>{0.0f, 0.0f, 0.0f}));

  const std::vector<float> three = {0.3f, 0.6f, 0.9f, -0.3f, 0.0f, 0.0f};
  const std::vector<float> mixed = to_mono(three, 3);
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_FLOAT_EQ(mixed[0], 0.6f);
  EXPECT_FLOAT_EQ(mixed[1], -0.1f);
}

// ---- pcm16 ----

std::vector<std::int16_t> as_int16(const std::string& bytes) {
  std::vector<std::int16_t> v(bytes.size() / 2);
  std::memcpy(v.data(), bytes.data(), bytes.size() - bytes.size() % 2);
  return v;
}

TEST(Pcm16, ClipsScalesAndTruncatesTowardZero) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {{1.5f, 32767},     {-1.5f, -32767},  {1.0f, 32767},   {-1.0f, -32767},
                        {0.99999f, 32766}, {0.5f, 16383},    {-0.5f, -16383}, {0.0f, 0},
                        {-0.00001f, 0},    {0.00004f, 1},    {-0.00004f, -1},
                        {std::numeric_limits<float>::infinity(), 32767},
                        {-std::numeric_limits<float>::infinity(), -32767},
                        {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const Case& c : cases) {
    const float in[] = {c.in};
    EXPECT_EQ(as_int16(pcm16(std::span<const float>(in))), std::vector<std::int16_t>{c.out}) << c.in;
  }
}

TEST(Pcm16, ConvertsFrameBytesLittleEndianAndRefusesPartialSamples) {
  const float samples[] = {0.5f, -1.0f};
  std::string bytes(reinterpret_cast<const char*>(samples), sizeof samples);
  const std::string pcm = pcm16(std::string_view(bytes));
  ASSERT_EQ(pcm.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(pcm[0]), 0xFF);  // 16383 = 0x3FFF, low byte first
  EXPECT_EQ(static_cast<unsigned char>(pcm[1]), 0x3F);
  EXPECT_EQ(as_int16(pcm)[1], -32767);

  EXPECT_EQ(pcm16(std::string_view(std::string(640, '\0'))).size(), FRAME_PCM_BYTES);
  EXPECT_TRUE(pcm16(std::string_view(std::string(641, '\0'))).empty());
}

}  // namespace
}  // namespace orvalin::audio
