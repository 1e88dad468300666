// The Windows capture's packet path, on any build machine: mix-format records as the audio engine
// writes them, packets in those layouts, and the 16 kHz mono frames that come out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "audio/wasapi/packet_framer.hpp"
#include "audio/wasapi/wave_format.hpp"

namespace orvalin::audio {
namespace {

using namespace std::chrono_literals;
using clock = PacketFramer::clock;

constexpr double TONE_HZ = 500.0;  // a whole number of periods in every 10 ms frame at 16 kHz
constexpr double AMPLITUDE = 0.5;

// ---- records and packets as the engine lays them out ----

struct Layout {
  std::uint16_t tag;        // WAVE_TAG_PCM, _IEEE_FLOAT or _EXTENSIBLE
  std::uint16_t sub_tag;    // the extensible record's sub-format (PCM or IEEE float)
  int container_bits;
  int valid_bits;
  int channels;
  int rate;
};

void put16(std::vector<std::byte>& b, std::size_t at, unsigned v) {
  b[at] = std::byte(v & 0xFF);
  b[at + 1] = std::byte((v >> 8) & 0xFF);
}
void put32(std::vector<std::byte>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}

std::vector<std::byte> record(const Layout& l) {
  const bool ext = l.tag == WAVE_TAG_EXTENSIBLE;
  std::vector<std::byte> b(ext ? WAVE_FORMAT_EXTENSIBLE_BYTES : WAVE_FORMAT_BYTES);
  const unsigned align = static_cast<unsigned>(l.channels * l.container_bits / 8);
  put16(b, 0, l.tag);
  put16(b, 2, static_cast<unsigned>(l.channels));
  put32(b, 4, static_cast<std::uint32_t>(l.rate));
  put32(b, 8, static_cast<std::uint32_t>(l.rate) * align);
  put16(b, 12, align);
  put16(b, 14, static_cast<unsigned>(l.container_bits));
  put16(b, 16, ext ? 22 : 0);
  if (ext) {
    put16(b, 18, static_cast<unsigned>(l.valid_bits));
    put32(b, 20, 0x3F);  // channel mask: does not matter here
    const unsigned char tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                    0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    put16(b, 24, l.sub_tag);
    for (int i = 0; i < 14; ++i) b[26 + i] = std::byte(tail[i]);
  }
  return b;
}

MixFormat parsed(const Layout& l) {
  std::string error;
  const auto f = parse_wave_format(record(l), error);
  EXPECT_TRUE(f) << error;
  return f.value_or(MixFormat{});
}

// `frames` frames of the tone, every channel alike, encoded as `l` says.
std::vector<std::byte> tone_packet(const Layout& l, std::size_t first, std::size_t frames) {
  const std::size_t bytes = static_cast<std::size_t>(l.container_bits / 8);
  const bool is_float = (l.tag == WAVE_TAG_EXTENSIBLE ? l.sub_tag : l.tag) == WAVE_TAG_IEEE_FLOAT;
  std::vector<std::byte> out(frames * static_cast<std::size_t>(l.channels) * bytes);
  std::byte* p = out.data();
  for (std::size_t i = 0; i < frames; ++i) {
    const double x = AMPLITUDE * std::sin(2 * std::numbers::pi * TONE_HZ * double(first + i) / l.rate);
    for (int c = 0; c < l.channels; ++c, p += bytes) {
      if (is_float) {
        const float v = static_cast<float>(x);
        std::memcpy(p, &v, 4);
      } else if (l.container_bits == 16) {
        const auto v = static_cast<std::int16_t>(std::lround(x * 32767));
        std::memcpy(p, &v, 2);
      } else if (l.container_bits == 24) {
        const auto v = static_cast<std::int32_t>(std::lround(x * 8388607));
        for (int k = 0; k < 3; ++k) p[k] = std::byte((v >> (8 * k)) & 0xFF);
      } else {
        // Valid bits are the top ones of the container.
        const auto v = static_cast<std::int32_t>(std::lround(x * ((1u << (l.valid_bits - 1)) - 1))) *
                       (std::int32_t{1} << (32 - l.valid_bits));
        std::memcpy(p, &v, 4);
      }
    }
  }
  return out;
}

std::vector<float> drain(FrameQueue& q) {
  std::vector<float> out;
  while (auto f = q.try_pop()) {
    EXPECT_EQ(f->samples.size(), FRAME_FLOAT_BYTES);
    EXPECT_EQ(f->source, "system");
    const std::size_t at = out.size();
    out.resize(at + FRAME_SAMPLES);
    std::memcpy(out.data() + at, f->samples.data(), FRAME_FLOAT_BYTES);
  }
  return out;
}

// Amplitude of the 500 Hz component of `x` from sample `from` on (a whole number of periods).
double tone_amplitude(const std::vector<float>& x, std::size_t from) {
  double s = 0, c = 0;
  std::size_t n = (x.size() - from) / 32 * 32;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 2 * std::numbers::pi * TONE_HZ * double(i) / SAMPLE_RATE;
    s += x[from + i] * std::sin(w);
    c += x[from + i] * std::cos(w);
  }
  return 2.0 * std::hypot(s, c) / double(n);
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
  return std::sqrt(sum / double(to - from));
}

// ---- the layouts ----

struct FormatCase {
  const char* name;
  Layout layout;
  std::vector<std::size_t> packet_sizes;  // repeated until a second is delivered
};

class PacketFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PacketFormats, OneSecondOfToneBecomesOneSecondOfFramesAtItsLevel) {
  const FormatCase& c = GetParam();
  const MixFormat f = parsed(c.layout);
  FrameQueue q(1000);
  const auto t0 = clock::now();
  PacketFramer framer(f, "system", q, t0);
  std::size_t at = 0;
  std::uint64_t position = 0;
  for (std::size_t k = 0; at < static_cast<std::size_t>(f.rate); ++k) {
    const std::size_t n = c.packet_sizes[k % c.packet_sizes.size()];
    const auto data = tone_packet(c.layout, at, n);
    EXPECT_FALSE(framer.packet(data.data(), n, {}, position, t0 + 1ms * (at * 1000 / f.rate)));
    at += n;
    position += n;
  }
  const std::vector<float> out = drain(q);
  // One second in, one second out, give or take the resampler's fraction of a frame.
  EXPECT_NEAR(double(out.size()), double(at) * SAMPLE_RATE / f.rate, FRAME_SAMPLES) << c.name;
  EXPECT_EQ(framer.frames_queued(), out.size() / FRAME_SAMPLES);
  // Past the filter's delay the frames carry the tone at its level (scaling, mixing and rate right).
  EXPECT_NEAR(tone_amplitude(out, 320), AMPLITUDE, 0.01) << c.name;
}

const std::vector<std::size_t> TEN_MS_48K = {480};
const std::vector<std::size_t> ODD_SIZES = {1, 7, 441, 1000, 3, 160, 2047};

INSTANTIATE_TEST_SUITE_P(
    Layouts, PacketFormats,
    ::testing::Values(
        FormatCase{"float32_stereo_48k", {WAVE_TAG_EXTENSIBLE, WAVE_TAG_IEEE_FLOAT, 32, 32, 2, 48000}, TEN_MS_48K},
        FormatCase{"plain_float_stereo_48k", {WAVE_TAG_IEEE_FLOAT, 0, 32, 32, 2, 48000}, TEN_MS_48K},
        FormatCase{"int16_stereo_44k1", {WAVE_TAG_PCM, 0, 16, 16, 2, 44100}, {441}},
        FormatCase{"six_channels_48k", {WAVE_TAG_EXTENSIBLE, WAVE_TAG_IEEE_FLOAT, 32, 32, 6, 48000}, TEN_MS_48K},
        FormatCase{"int24_in_32_stereo_96k", {WAVE_TAG_EXTENSIBLE, WAVE_TAG_PCM, 32, 24, 2, 96000}, {960}},
        FormatCase{"int32_mono_16k", {WAVE_TAG_EXTENSIBLE, WAVE_TAG_PCM, 32, 32, 1, 16000}, {160}},
        FormatCase{"packed_int24_stereo_48k", {WAVE_TAG_EXTENSIBLE, WAVE_TAG_PCM, 24, 24, 2, 48000}, TEN_MS_48K},
        FormatCase{"odd_packet_sizes_44k1", {WAVE_TAG_EXTENSIBLE, WAVE_TAG_IEEE_FLOAT, 32, 32, 2, 44100}, ODD_SIZES},
        FormatCase{"odd_packet_sizes_22k05", {WAVE_TAG_PCM, 0, 16, 16, 1, 22050}, ODD_SIZES}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PacketFramer, HowPacketsAreCutDoesNotChangeTheFrames) {
  const Layout l{WAVE_TAG_EXTENSIBLE, WAVE_TAG_IEEE_FLOAT, 32, 32, 2, 44100};
  auto run = [&](const std::vector<std::size_t>& sizes) {
    FrameQueue q(1000);
    PacketFramer framer(parsed(l), "system", q, clock::now());
    for (std::size_t at = 0, k = 0; at < 44100; ++k) {
      const std::size_t n = std::min<std::size_t>(sizes[k % sizes.size()], 44100 - at);
      const auto data = tone_packet(l, at, n);
      framer.packet(data.data(), n, {}, std::nullopt, clock::now());
      at += n;
    }
    return drain(q);
  };
  const auto even = run({441});
  const auto odd = run(ODD_SIZES);
  ASSERT_EQ(even.size(), odd.size());
  for (std::size_t i = 0; i < even.size(); ++i) ASSERT_NEAR(even[i], odd[i], 1e-6f) << i;
}

// ---- silence, gaps and time ----

class PacketTimeline : public ::testing::Test {
 protected:
  const Layout layout{WAVE_TAG_EXTENSIBLE, WAVE_TAG_IEEE_FLOAT, 32, 32, 2, 48000};
  FrameQueue q{1000};
  const clock::time_point t0 = clock::now();
  PacketFramer framer{parsed(layout), "system", q, t0};

  // Ten-ms packets of tone from `at` ms for `ms` ms, positions counted from the stream's start.
  void play(int at_ms, int ms, PacketFlags flags = {}) {
    for (int t = at_ms; t < at_ms + ms; t += 10) {
      const auto data = tone_packet(layout, static_cast<std::size_t>(t) * 48, 480);
      gaps += framer.packet(data.data(), 480, flags, static_cast<std::uint64_t>(t) * 48, t0 + 1ms * (t + 10));
    }
  }
  int gaps = 0;
};

TEST_F(PacketTimeline, ASilentPacketIsZerosWhateverItsBytes) {
  play(0, 200);
  std::vector<std::byte> garbage(480 * 8, std::byte{0x7F});
  for (int t = 200; t < 400; t += 10) framer.packet(garbage.data(), 480, {.silent = true}, static_cast<std::uint64_t>(t) * 48, t0 + 1ms * (t + 10));
  play(400, 200);
  const auto out = drain(q);
  ASSERT_NEAR(double(out.size()), 600 * 16, FRAME_SAMPLES);
  EXPECT_GT(rms(out, 16 * 50, 16 * 190), 0.3);
  EXPECT_LT(rms(out, 16 * 210, 16 * 390), 1e-6);  // past the filter's tail
  EXPECT_GT(rms(out, 16 * 410, 16 * 590), 0.3);
}

TEST_F(PacketTimeline, NoPacketsStillGiveFramesInRealTime) {
  framer.idle(t0 + 30ms);
  EXPECT_EQ(framer.frames_queued(), 0u) << "no silence before SILENCE_AFTER";
  for (int t = 40; t <= 1000; t += 17) framer.idle(t0 + 1ms * t);
  framer.idle(t0 + 1000ms);
  EXPECT_NEAR(double(framer.frames_queued()), 100, 1);
  EXPECT_LT(rms(drain(q), 0, 99 * FRAME_SAMPLES), 1e-9);

  play(1000, 100);
  EXPECT_NEAR(double(framer.frames_queued()), 110, 1);
  // Quiet again: silence begins SILENCE_AFTER after the last packet and covers the time since it.
  framer.idle(t0 + 1130ms);
  EXPECT_NEAR(double(framer.frames_queued()), 110, 1);
  framer.idle(t0 + 1600ms);
  EXPECT_NEAR(double(framer.frames_queued()), 160, 1);
  // Sound again, the device position having run on through the quiet: that time is not filled twice.
  play(1600, 100);
  EXPECT_NEAR(double(framer.frames_queued()), 170, 1);
}

TEST_F(PacketTimeline, LostFramesBecomeZerosAndADiscontinuityIsReportedOncePerEpisode) {
  play(0, 10, {.discontinuity = true});  // the engine flags a stream's first packet: no gap
  play(10, 190);
  EXPECT_EQ(gaps, 0);
  // 300 ms of positions skipped, then three flagged packets: one episode.
  play(500, 30, {.discontinuity = true});
  play(530, 100);
  EXPECT_EQ(gaps, 1);
  play(630, 10, {.discontinuity = true});  // clean packets in between: a new episode
  EXPECT_EQ(gaps, 2);
  const auto out = drain(q);
  EXPECT_NEAR(double(out.size()), 640 * 16, FRAME_SAMPLES) << "the lost 300 ms are kept as silence";
  EXPECT_LT(rms(out, 16 * 210, 16 * 490), 1e-6);
  EXPECT_GT(rms(out, 16 * 510, 16 * 620), 0.3);
}

TEST_F(PacketTimeline, AHugePositionJumpIsFilledWithAtMostASecond) {
  play(0, 100);
  play(60'000, 10);
  EXPECT_NEAR(double(framer.frames_queued()), 10 + 100 + 1, 1);
}

// ---- records that cannot be used ----

TEST(WaveFormat, RecordsThatCannotBeReadAreRefusedWithTheirReason) {
  struct Bad {
    const char* name;
    std::vector<std::byte> bytes;
    const char* reason;
  };
  const Layout ok{WAVE_TAG_EXTENSIBLE, WAVE_TAG_IEEE_FLOAT, 32, 32, 2, 48000};
  auto with = [&](auto change) {
    auto b = record(ok);
    change(b);
    return b;
  };
  const std::vector<Bad> cases = {
      {"short", std::vector<std::byte>(10), "fewer than 18"},
      {"cut extensible", [&] { auto b = record(ok); b.resize(30); return b; }(), "cut short"},
      {"extensible without its extra bytes", with([](auto& b) { put16(b, 16, 4); }), "fewer than 22"},
      {"unknown sub-format", with([](auto& b) { b[30] = std::byte{0x11}; }), "neither PCM nor IEEE float"},
      {"float64", record({WAVE_TAG_IEEE_FLOAT, 0, 64, 64, 2, 48000}), "cannot be read"},
      {"alaw", with([](auto& b) { put16(b, 24, 6); }), "cannot be read"},
      {"valid above container", record({WAVE_TAG_EXTENSIBLE, WAVE_TAG_PCM, 16, 24, 2, 48000}), "cannot be read"},
      {"no channels", record({WAVE_TAG_PCM, 0, 16, 16, 0, 48000}), "0 channels"},
      {"65 channels", record({WAVE_TAG_IEEE_FLOAT, 0, 32, 32, 65, 48000}), "65 channels"},
      {"rate too low", record({WAVE_TAG_PCM, 0, 16, 16, 2, 500}), "500 Hz"},
      {"rate too high", record({WAVE_TAG_PCM, 0, 16, 16, 2, 768000}), "768000 Hz"},
      {"block alignment", with([](auto& b) { put16(b, 12, 6); }), "block alignment of 6"},
  };
  for (const Bad& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_wave_format(c.bytes, error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
}

TEST(WaveFormat, TheLogNamesTheLayout) {
  EXPECT_EQ(describe(parsed({WAVE_TAG_EXTENSIBLE, WAVE_TAG_PCM, 32, 24, 6, 96000})), "int24-in-32, 96000 Hz, 6 ch");
  EXPECT_EQ(describe(parsed({WAVE_TAG_IEEE_FLOAT, 0, 32, 32, 2, 48000})), "float32, 48000 Hz, 2 ch");
}

}  // namespace
}  // namespace orvalin::audio
