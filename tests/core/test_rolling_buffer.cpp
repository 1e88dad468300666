// The meeting buffer: roll-over under a concurrent writer and reader, the WAV header, and the
// speech trimming on generated signals.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "core/rolling_buffer.hpp"

namespace orvalin::core {
namespace {

constexpr int RATE = 16000;
constexpr std::size_t WINDOW_BYTES = 640;  // 20 ms

std::string to_bytes(const std::vector<std::int16_t>& samples) {
  std::string out(samples.size() * 2, '\0');
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

std::uint32_t u32_at(const std::string& s, std::size_t off) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[off + i]);
  return v;
}
std::uint16_t u16_at(const std::string& s, std::size_t off) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[off]) | (static_cast<unsigned char>(s[off + 1]) << 8));
}

// Quiet noise (|x| ≤ noise_amp) with a loud tone in [speech_from, speech_to) seconds.
std::vector<std::int16_t> meeting_audio(double seconds, double speech_from, double speech_to, int noise_amp = 40,
                                        double tone_amp = 6000) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-noise_amp, noise_amp);
  std::vector<std::int16_t> s(static_cast<std::size_t>(seconds * RATE));
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = static_cast<double>(i) / RATE;
    double v = noise(rng);
    if (t >= speech_from && t < speech_to) v += tone_amp * std::sin(2 * std::numbers::pi * 220 * t);
    s[i] = static_cast<std::int16_t>(v);
  }
  return s;
}

void fill(RollingAudioBuffer& buf, const std::string& pcm) {
  for (std::size_t off = 0; off < pcm.size(); off += 320) buf.append(std::string_view(pcm).substr(off, 320));
}

TEST(RollingAudioBuffer, CapacityComesFromWholeSeconds) {
  EXPECT_EQ(RollingAudioBuffer(120).max_bytes, 3'840'000u);
  EXPECT_EQ(RollingAudioBuffer().max_bytes, 2'880'000u);
  EXPECT_EQ(RollingAudioBuffer(1, 8000).max_bytes, 16'000u);
  EXPECT_EQ(RollingAudioBuffer(0).max_bytes, 0u);
  EXPECT_EQ(RollingAudioBuffer(-5).max_bytes, 0u);
  EXPECT_EQ(RollingAudioBuffer(1e12).max_bytes, MAX_BUFFER_BYTES);
}

TEST(RollingAudioBuffer, KeepsTheNewestBytesInOrderAcrossRollOver) {
  RollingAudioBuffer buf(0.01, RATE);  // 320 bytes
  ASSERT_EQ(buf.max_bytes, 320u);
  std::string appended;
  // Pieces of odd sizes, an empty one, one exactly the capacity and one larger than it.
  for (std::size_t len : {100u, 0u, 57u, 320u, 1u, 333u, 199u, 640u, 7u}) {
    std::string piece(len, '\0');
    for (std::size_t i = 0; i < len; ++i) piece[i] = static_cast<char>('a' + (appended.size() + i) % 26);
    buf.append(piece);
    appended += piece;
    const std::size_t expect = std::min<std::size_t>(appended.size(), 320);
    ASSERT_EQ(buf.snapshot_pcm(), appended.substr(appended.size() - expect)) << "after a piece of " << len;
    ASSERT_LE(buf.seconds_available(), 0.01);
  }
  buf.clear();
  EXPECT_EQ(buf.total(), 0u);
  EXPECT_TRUE(buf.snapshot_pcm().empty());
  EXPECT_TRUE(buf.snapshot_wav().empty());
  EXPECT_TRUE(buf.snapshot_recent_wav().empty());
  buf.append("xy");
  EXPECT_EQ(buf.snapshot_pcm(), "xy");  // a fresh start after clear
}

TEST(RollingAudioBuffer, InvariantHoldsUnderConcurrentWriterAndReaders) {
  // Every sample carries its running index (mod 2^16), so a snapshot shows at once whether it is
  // the contiguous newest stretch.
  RollingAudioBuffer buf(0.5, RATE);  // 8000 samples
  constexpr std::uint32_t FRAMES = 20000;
  std::atomic<bool> done{false};
  std::atomic<std::uint32_t> written{0};  // samples appended so far

  std::thread writer([&] {
    std::uint32_t next = 0;
    for (std::uint32_t f = 0; f < FRAMES; ++f) {
      const std::size_t len = 160 + (f % 3) * 40;  // 160, 200 or 240 samples: the ring never aligns
      std::vector<std::uint16_t> frame(len);
      for (auto& v : frame) v = static_cast<std::uint16_t>(next++);
      std::string bytes(len * 2, '\0');
      std::memcpy(bytes.data(), frame.data(), bytes.size());
      buf.append(bytes);
      written = next;
    }
    done = true;
  });

  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(std::move(what));
  };
  auto reader = [&] {
    while (!done) {
      const std::uint32_t before = written;
      const std::string pcm = buf.snapshot_pcm();
      const std::uint32_t after = written;
      if (pcm.size() > buf.max_bytes || pcm.size() % 2) return fail("size " + std::to_string(pcm.size()));
      const std::size_t n = pcm.size() / 2;
      if (n == 0) continue;
      std::vector<std::uint16_t> v(n);
      std::memcpy(v.data(), pcm.data(), pcm.size());
      for (std::size_t i = 1; i < n; ++i) {
        if (v[i] != static_cast<std::uint16_t>(v[i - 1] + 1)) return fail("gap at sample " + std::to_string(i));
      }
      // The newest sample was appended after `before` was read and, since `written` trails each
      // append, at most one frame after `after`: W - before lies in [0, after - before + 240].
      const std::uint32_t since_before = static_cast<std::uint16_t>(v[n - 1] + 1 - before);
      const std::uint32_t slack = after - before + 240;
      if (before > 0 && slack < 65536 && since_before > slack) return fail("newest sample is stale");
      // Full once 8000 samples were written: a snapshot never comes up short after that.
      if (before >= 8000 && n != 8000) return fail("short snapshot of " + std::to_string(n));
    }
  };
  std::thread r1(reader), r2(reader);
  writer.join();
  r1.join();
  r2.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(buf.total(), buf.max_bytes);
  EXPECT_DOUBLE_EQ(buf.seconds_available(), 0.5);
  const std::string pcm = buf.snapshot_pcm();
  std::uint16_t newest;
  std::memcpy(&newest, pcm.data() + pcm.size() - 2, 2);
  EXPECT_EQ(newest, static_cast<std::uint16_t>(written - 1));
}

TEST(RollingAudioBuffer, WavHeaderIsTheCanonical44Bytes) {
  RollingAudioBuffer buf(2, RATE);
  const std::string pcm(6400, '\x11');
  buf.append(pcm);
  for (const std::string& wav : {buf.snapshot_wav(), buf.snapshot_recent_wav(40.0, false)}) {
    ASSERT_EQ(wav.size(), 44 + pcm.size());
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(wav, 4), 36 + pcm.size());
    EXPECT_EQ(wav.substr(8, 4), "WAVE");
    EXPECT_EQ(wav.substr(12, 4), "fmt ");
    EXPECT_EQ(u32_at(wav, 16), 16u);
    EXPECT_EQ(u16_at(wav, 20), 1u);
    EXPECT_EQ(u16_at(wav, 22), 1u);
    EXPECT_EQ(u32_at(wav, 24), 16000u);
    EXPECT_EQ(u32_at(wav, 28), 32000u);
    EXPECT_EQ(u16_at(wav, 32), 2u);
    EXPECT_EQ(u16_at(wav, 34), 16u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32_at(wav, 40), pcm.size());
    EXPECT_EQ(wav.substr(44), pcm);
  }
  EXPECT_TRUE(RollingAudioBuffer::pcm_to_wav("").empty());
}

struct LookbackCase {
  const char* what;
  double buffered_seconds;
  double lookback;
  std::size_t expected_data_bytes;
};

TEST(RollingAudioBuffer, LookBackCutsWholeSamplesFromTheEnd) {
  const LookbackCase cases[] = {
      {"buffer shorter than the look-back", 3.0, 40.0, 96'000},
      {"look-back of zero keeps everything", 3.0, 0.0, 96'000},
      {"negative look-back keeps everything", 3.0, -1.0, 96'000},
      {"odd byte count loses its last byte", 3.0, 1.00003125, 32'000},
      {"plain look-back", 3.0, 2.0, 64'000},
  };
  for (const LookbackCase& c : cases) {
    SCOPED_TRACE(c.what);
    RollingAudioBuffer buf(10, RATE);
    std::vector<std::int16_t> ramp(static_cast<std::size_t>(c.buffered_seconds * RATE));
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i % 30000);
    const std::string pcm = to_bytes(ramp);
    fill(buf, pcm);
    const std::string wav = buf.snapshot_recent_wav(c.lookback, false);
    ASSERT_EQ(wav.size(), 44 + c.expected_data_bytes);
    EXPECT_EQ(u32_at(wav, 40), c.expected_data_bytes);
    EXPECT_EQ(wav.substr(44), pcm.substr(pcm.size() - c.expected_data_bytes));
  }
}

TEST(RollingAudioBuffer, TrimKeepsSpeechWithThreeHundredMillisecondMargins) {
  // 40 s of near-silence with speech from 15.0 s to 20.0 s: windows 750 to 999 hold speech.
  RollingAudioBuffer buf(120, RATE);
  const std::string pcm = to_bytes(meeting_audio(40.0, 15.0, 20.0));
  fill(buf, pcm);
  const std::string wav = buf.snapshot_recent_wav(40.0, true);
  const std::size_t first = 750 - 15, last = 999 + 15;
  const std::size_t data = (last - first + 1) * WINDOW_BYTES;
  ASSERT_EQ(wav.size(), 44 + data);
  EXPECT_EQ((wav.size() - 44) % WINDOW_BYTES, 0u);
  EXPECT_EQ(u32_at(wav, 40), data);
  EXPECT_EQ(wav.substr(44), pcm.substr(first * WINDOW_BYTES, data));
}

TEST(RollingAudioBuffer, TrimMarginsStopAtTheSnapshotBounds) {
  // Speech from the very start to 1 s, then quiet until 3.01 s: the front margin is cut at 0, the
  // samples after the last whole window are dropped, and the back margin reaches 1.3 s.
  const std::string pcm = to_bytes(meeting_audio(3.01, 0.0, 1.0));
  const std::string trimmed = RollingAudioBuffer::trim_to_speech(pcm);
  EXPECT_EQ(trimmed, pcm.substr(0, (49 + 15 + 1) * WINDOW_BYTES));

  // Speech running to the end: the back margin stops at the last whole window.
  const std::string tail_pcm = to_bytes(meeting_audio(3.0, 2.0, 3.0));
  EXPECT_EQ(RollingAudioBuffer::trim_to_speech(tail_pcm), tail_pcm.substr((100 - 15) * WINDOW_BYTES));
}

TEST(RollingAudioBuffer, TrimFallsBackWhenNothingStandsOut) {
  struct Case {
    const char* what;
    double seconds;
    int noise_amp;
    std::size_t expected_bytes;
  };
  const Case cases[] = {
      {"80 ms is too short to analyse", 0.08, 4000, 2'560},
      {"20 s of silence gives the last 8 s", 20.0, 0, 256'000},
      {"3 s of silence gives all of it", 3.0, 0, 96'000},
      // Steady noise above 180 but never 3 × its own 20th percentile: not speech either.
      {"20 s of steady loud noise gives the last 8 s", 20.0, 1000, 256'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RollingAudioBuffer buf(60, RATE);
    const std::string pcm = to_bytes(meeting_audio(c.seconds, 0, 0, c.noise_amp));
    fill(buf, pcm);
    const std::string wav = buf.snapshot_recent_wav(40.0, true);
    ASSERT_EQ(wav.size(), 44 + c.expected_bytes);
    EXPECT_EQ(wav.substr(44), pcm.substr(pcm.size() - c.expected_bytes));
  }
}

TEST(RollingAudioBuffer, SpeechIsALevelStrictlyAboveThreeTimesTheNoiseOrAbove180) {
  // Constant-amplitude windows have level |a| (up to the 1e-6 term), so thresholds can be placed
  // exactly. A probe window at index 30 of 40 is either speech (windows 15..39 come back) or not
  // (no speech: the whole, being shorter than 8 s, comes back).
  auto windows = [](const std::vector<int>& amps) {
    std::vector<std::int16_t> s;
    for (int a : amps) s.insert(s.end(), 320, static_cast<std::int16_t>(a));
    return to_bytes(s);
  };
  struct Case {
    const char* what;
    int floor;
    int probe;
    bool speech;
  };
  const Case cases[] = {
      {"noise 100: threshold 300, 301 is speech", 100, 301, true},
      {"noise 100: 300 is not strictly above", 100, 300, false},
      {"noise 10: the 180 minimum holds, 181 is speech", 10, 181, true},
      {"noise 10: 179 is below the minimum", 10, 179, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> amps(40, c.floor);
    amps[30] = c.probe;
    const std::string pcm = windows(amps);
    const std::string expected = c.speech ? pcm.substr(15 * WINDOW_BYTES) : pcm;
    EXPECT_EQ(RollingAudioBuffer::trim_to_speech(pcm), expected);
  }

  // The 20th percentile interpolates: 53 windows, h = 0.2 × 52 = 10.4, sorted s[10] = 100 and
  // s[11] = 200 give noise 140 and threshold 420. A window at 410 (speech for a noise of 100) is
  // not speech; one at 430 (not speech for a noise of 200) is.
  std::vector<int> amps(53, 200);
  for (int i : {0, 1, 2, 3, 4, 6, 7, 8, 9, 10}) amps[i] = 50;
  amps[5] = 410;
  amps[11] = 100;
  amps[40] = 430;
  const std::string pcm = windows(amps);
  EXPECT_EQ(RollingAudioBuffer::trim_to_speech(pcm), pcm.substr((40 - 15) * WINDOW_BYTES));
}

}  // namespace
}  // namespace orvalin::core
