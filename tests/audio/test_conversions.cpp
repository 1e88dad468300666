// Frame conversions of the capture path: the streaming resampler run block after block as the
// capture callback runs it, mixing to mono and 16-bit PCM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <numeric>
#include <vector>

#include "audio/frame_conversion.hpp"
#include "audio/resampler.hpp"

namespace orvalin::audio {
namespace {

constexpr double AMPLITUDE = 0.8;
// Every rate a device may be opened at in the tables, with and without a whole 10 ms block.
constexpr int RATES[] = {8000, 11025, 22050, 24000, 32000, 44100, 48000, 96000, 192000};

double db(double ratio) { return 20.0 * std::log10(ratio); }

// `seconds` of a tone at `rate` run through a FrameConverter one 10 ms device block at a time, as
// the capture callback does; returns the 16 kHz output and checks every frame is whole.
std::vector<float> through_blocks(int rate, int channels, double freq, double seconds) {
  FrameConverter conv(rate, channels);
  const std::size_t block = static_cast<std::size_t>(block_size(rate));
  const auto total = static_cast<std::size_t>(seconds * rate);
  std::vector<float> out;
  std::vector<float> interleaved(block * static_cast<std::size_t>(channels));
  for (std::size_t at = 0; at + block <= total; at += block) {
    for (std::size_t i = 0; i < block; ++i) {
      const float v = static_cast<float>(AMPLITUDE * std::sin(2 * std::numbers::pi * freq * double(at + i) / rate));
      for (int c = 0; c < channels; ++c) interleaved[i * channels + c] = v;
    }
    const auto frames = conv.convert(interleaved.data(), block);
    EXPECT_EQ(frames.size() % FRAME_SAMPLES, 0u);
    out.insert(out.end(), frames.begin(), frames.end());
  }
  return out;
}

struct ToneError {
  double worst_seam = 0;   // largest error on the first and last sample of a frame
  double worst = 0;        // largest error anywhere
  double snr_db = 0;       // tone power over error power
};

// Compares output m (after the warm-up) with the tone at input time m / 16 000 − delay.
ToneError against_tone(const std::vector<float>& out, double freq, double delay) {
  ToneError e;
  double signal = 0, noise = 0;
  for (std::size_t m = 160; m < out.size(); ++m) {
    const double t = static_cast<double>(m) / SAMPLE_RATE - delay;
    const double err = std::abs(out[m] - AMPLITUDE * std::sin(2 * std::numbers::pi * freq * t));
    e.worst = std::max(e.worst, err);
    if (m % FRAME_SAMPLES == 0 || m % FRAME_SAMPLES == FRAME_SAMPLES - 1) e.worst_seam = std::max(e.worst_seam, err);
    signal += AMPLITUDE * AMPLITUDE / 2;
    noise += err * err;
  }
  e.snr_db = 10 * std::log10(signal / noise);
  return e;
}

// ---- resampler ----

TEST(Resampler, BandEdgesFollowTheLowerNyquistFrequency) {
  for (int rate : {22050, 44100, 48000, 192000}) {
    const LowPassBands bands = low_pass_for(rate, SAMPLE_RATE);
    EXPECT_EQ(bands.pass_hz, 7000.0) << rate;
    EXPECT_EQ(bands.stop_hz, 8000.0) << rate;
    EXPECT_GE(bands.attenuation_db, 60.0);
  }
  EXPECT_EQ(low_pass_for(8000, SAMPLE_RATE).stop_hz, 4000.0);  // upsampling: the images go
  const StreamResampler same(SAMPLE_RATE, SAMPLE_RATE);
  EXPECT_TRUE(same.passthrough());
  EXPECT_EQ(same.delay_seconds(), 0.0);
}

// A sine through hundreds of consecutive 10 ms blocks at every rate: the output is the tone,
// delayed by the stated latency, with no step where one block meets the next. Tones in the
// passband, up to its 7 kHz edge where the lower Nyquist allows.
TEST(Resampler, SineThroughConsecutiveBlocksHasNoSeamAtEveryRate) {
  for (int rate : RATES) {
    const StreamResampler probe(rate, SAMPLE_RATE);
    EXPECT_LT(probe.delay_seconds(), rate >= SAMPLE_RATE ? 0.0025 : 0.005) << rate;
    const double top = std::min(7000.0, low_pass_for(rate, SAMPLE_RATE).pass_hz);
    for (double freq : {440.0, 1000.0, 3100.0, top}) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz in, tone " << freq << " Hz");
      const std::vector<float> out = through_blocks(rate, 2, freq, 3.0);
      // 16 000 samples a second, within a frame of the exact count.
      EXPECT_NEAR(static_cast<double>(out.size()), 3.0 * SAMPLE_RATE, FRAME_SAMPLES);
      const ToneError e = against_tone(out, freq, probe.delay_seconds());
      EXPECT_GT(e.snr_db, 60.0);
      EXPECT_LT(db(e.worst / AMPLITUDE), -55.0) << "worst error " << e.worst;
      EXPECT_LT(db(e.worst_seam / AMPLITUDE), -55.0) << "worst error at a seam " << e.worst_seam;
    }
  }
}

// From 8 kHz on nothing may fold back into the voice band: at least 60 dB down at 16 kHz out,
// from the stopband edge itself to the tones a half-band stage has to stop (above 14 and 16 kHz).
TEST(Resampler, ToneAboveEightKilohertzIsAttenuatedSixtyDecibels) {
  for (int rate : {44100, 48000, 32000, 96000}) {
    for (double freq : {8000.0, 8200.0, 9000.0, 10000.0, 12000.0, 14500.0, 15000.0, 16500.0, 20000.0}) {
      if (freq >= rate / 2.0) continue;
      const std::vector<float> out = through_blocks(rate, 1, freq, 1.0);
      double sum = 0;
      for (std::size_t m = 160; m < out.size(); ++m) sum += double(out[m]) * out[m];
      const double level = db(std::sqrt(sum / double(out.size() - 160)) / (AMPLITUDE / std::sqrt(2.0)));
      EXPECT_LT(level, -60.0) << freq << " Hz at " << rate << " Hz came through at " << level << " dB";
    }
  }
}

// However the input is cut, the output is the same, to the bit: the filter state carries over.
TEST(Resampler, OutputDoesNotDependOnHowTheInputIsCut) {
  for (int rate : {44100, 48000, 22050, 8000}) {
    SCOPED_TRACE(rate);
    std::vector<float> x(static_cast<std::size_t>(rate));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.01 * i) + 0.3 * std::sin(1.3 * i));
    StreamResampler whole(rate, SAMPLE_RATE, 512);  // also cut internally into 512-sample pieces
    const std::vector<float> expected = whole.process(x);

    StreamResampler cut(rate, SAMPLE_RATE, 512);
    std::vector<float> got;
    const std::size_t sizes[] = {1, 2, 441, 480, 7, 1000, 3, 160};
    std::vector<float> buf;
    for (std::size_t at = 0, k = 0; at < x.size(); ++k) {
      const std::size_t n = std::min(sizes[k % std::size(sizes)], x.size() - at);
      buf.resize(cut.max_output(n));
      const std::size_t w = cut.process(std::span<const float>(x).subspan(at, n), buf);
      ASSERT_LE(w, cut.max_output(n));
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(w));
      at += n;
    }
    EXPECT_EQ(got, expected);

    cut.reset();
    EXPECT_EQ(cut.process(x), expected) << "reset starts again from silence";
  }
}

TEST(Resampler, RefusesNonPositiveRatesAndShortOutput) {
  EXPECT_THROW(StreamResampler(0, SAMPLE_RATE), std::invalid_argument);
  EXPECT_THROW(StreamResampler(48000, -1), std::invalid_argument);
  StreamResampler rs(48000, SAMPLE_RATE);
  std::vector<float> in(480), out(rs.max_output(480) - 1);
  EXPECT_THROW(rs.process(in, out), std::length_error);
}

// ---- frame conversion per device rate ----

TEST(FrameConverter, EveryRateGivesWhole160SampleFramesAtSixteenKilohertz) {
  for (int rate : RATES) {
    SCOPED_TRACE(rate);
    for (int channels : {1, 2}) {
      FrameConverter conv(rate, channels);
      EXPECT_EQ(conv.resampler() == nullptr, rate == SAMPLE_RATE);
      const std::size_t block = static_cast<std::size_t>(block_size(rate));
      const std::vector<float> interleaved(block * static_cast<std::size_t>(channels), 0.25f);
      std::size_t samples = 0;
      const int blocks = 500;
      for (int b = 0; b < blocks; ++b) {
        const auto out = conv.convert(interleaved.data(), block);
        ASSERT_EQ(out.size() % FRAME_SAMPLES, 0u);
        ASSERT_LE(out.size(), 2u * FRAME_SAMPLES);
        samples += out.size();
      }
      // The device's block may not be exactly 10 ms (22.05 kHz: 220 samples); time is kept.
      const double expected = double(blocks) * double(block) * SAMPLE_RATE / rate;
      EXPECT_NEAR(static_cast<double>(samples), expected, 2.0 * FRAME_SAMPLES);
    }
  }
  FrameConverter plain(SAMPLE_RATE, 1);
  std::vector<float> ramp(160);
  std::iota(ramp.begin(), ramp.end(), 0.0f);
  const auto out = plain.convert(ramp.data(), ramp.size());
  EXPECT_EQ(std::vector<float>(out.begin(), out.end()), ramp) << "16 kHz is passed through";
}

TEST(FrameConverter, StereoIsTheMeanOfItsChannels) {
  // One channel silent: the frames are those of the other channel at half level.
  FrameConverter stereo(44100, 2), mono(44100, 1);
  std::vector<float> interleaved(882, 0.0f), half(441);
  for (int b = 0; b < 20; ++b) {
    for (std::size_t f = 0; f < 441; ++f) {
      interleaved[2 * f] = static_cast<float>(std::sin(0.05 * double(b * 441 + f)));
      half[f] = interleaved[2 * f] * 0.5f;
    }
    const auto s = stereo.convert(interleaved.data(), 441);
    const auto m = mono.convert(half.data(), 441);
    ASSERT_EQ(std::vector<float>(s.begin(), s.end()), std::vector<float>(m.begin(), m.end())) << "block " << b;
  }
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

// The Kaiser window's I0 from its series, against exact values (the series summed in rational
// arithmetic at the same arguments, rounded once), over the window parameters the designs use
// (0 ... 7, 64.5 dB giving 6.76) and beyond. Within one rounding: libstdc++'s std::cyl_bessel_i,
// which the designs used before, drifts by up to 2e-15 above x = 3.2.
TEST(Resampler, BesselI0IsCorrectToRounding) {
  struct Exact {
    double x, i0;
  };
  const Exact exact[] = {{0.0, 1.0},
                         {0.25, 1.015686141223608},
                         {1.0, 1.2660658777520084},
                         {2.5, 3.289839144050123},
                         {3.1875, 5.68836117788868},
                         {4.0, 11.30192195213633},
                         {5.0, 27.239871823604446},
                         {5.653, 49.03689904886891},
                         {6.5, 106.2928582439956},
                         {6.7578, 134.78284393895962},
                         {8.0, 427.5641157218048},
                         {10.0, 2815.7166284662544},
                         {12.0, 18948.925349296307}};
  for (const Exact& e : exact) {
    EXPECT_NEAR(orvalin::audio::bessel_i0(e.x) / e.i0, 1.0, 3e-16) << "x = " << e.x;
  }
}
