/*
 * Measures 16-bit PCM for speech detection: a frame classifier, a mean energy and a pitch measure,
 * all reading samples through one little-endian decoder.
 */
#include "asr/vad.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "audio/capture_types.hpp"

namespace orvalin::asr {

namespace {
// Low byte first: the bytes 0x00 0x80 give -32768. Going through unsigned char stops a negative
// char from spreading its sign bits.
inline std::int16_t sample_at(std::string_view pcm, std::size_t i) {
  const auto lo = static_cast<unsigned char>(pcm[2 * i]);
  const auto hi = static_cast<unsigned char>(pcm[2 * i + 1]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}
}  // namespace

VoiceActivityDetector::Verdict VoiceActivityDetector::classify_pcm(std::string_view pcm) {
  if (pcm.size() != audio::FRAME_PCM_BYTES) return Verdict::error;
  std::array<std::int16_t, audio::FRAME_SAMPLES> samples;
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = sample_at(pcm, i);
  return classify(samples);
}

// The result runs from 0 to 1; a constant sample of 16384 gives 0.25. Empty or odd-sized input
// counts as silence.
double pcm_energy(std::string_view pcm) {
  if (pcm.empty() || pcm.size() % 2 != 0) return 0.0;
  const std::size_t n = pcm.size() / 2;
  // Whole-number squares add up exactly; one division at the end gives the mean of (s/32768)².
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t s = sample_at(pcm, i);
    // The largest square, 32768², is 2^30 and still fits the 32-bit product.
    sum += static_cast<std::uint64_t>(s * s);
  }
  return static_cast<double>(sum) / (static_cast<double>(n) * 32768.0 * 32768.0);
}

// Takes the best normalized correlation between the signal and itself shifted by each lag. At 16
// kHz a 100 Hz tone repeats every 160 samples, so lag 160 scores close to 1. Input under 400
// samples gives 0, which includes a single 160-sample frame.
double pcm_pitch_strength(std::string_view pcm) {
  constexpr std::size_t MIN_LAG = 40;   // 2.5 ms: 400 Hz
  constexpr std::size_t MAX_LAG = 200;  // 12.5 ms: 80 Hz
  const std::size_t n = pcm.size() / 2;
  if (n < 2 * MAX_LAG) return 0.0;
  std::vector<double> x(n);
  double mean = 0;
  for (std::size_t i = 0; i < n; ++i) mean += x[i] = sample_at(pcm, i);
  mean /= static_cast<double>(n);
  // A constant offset would otherwise correlate with itself at every lag and look like pitch.
  for (double& v : x) v -= mean;
  double best = 0.0;
  for (std::size_t lag = MIN_LAG; lag <= MAX_LAG; ++lag) {
    double cross = 0, e0 = 0, e1 = 0;
    for (std::size_t i = 0; i + lag < n; ++i) {
      cross += x[i] * x[i + lag];
      e0 += x[i] * x[i];
      e1 += x[i + lag] * x[i + lag];
    }
    // The energy test avoids dividing by zero on silence; negative correlations leave `best` at 0
    // or above.
    if (e0 > 0 && e1 > 0) best = std::max(best, cross / std::sqrt(e0 * e1));
  }
  return best;
}

}  // namespace orvalin::asr
