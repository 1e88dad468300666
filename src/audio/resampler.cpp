#include "audio/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace orvalin::audio {
namespace {

constexpr double ATTENUATION_DB = 70.0;
constexpr double PASSBAND_FRACTION = 0.875;  // of the lower Nyquist frequency

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Kaiser's empirical formulas for the window parameter and the length.
double kaiser_beta(double a) {
  if (a > 50.0) return 0.1102 * (a - 8.7);
  if (a >= 21.0) return 0.5842 * std::pow(a - 21.0, 0.4) + 0.07886 * (a - 21.0);
  return 0.0;
}

// One output: the dot product of a phase with the input window. Eight independent sums let the
// compiler vectorise without reassociating a single sum.
float dot(const float* taps, const float* x, std::size_t len) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t j = 0;
  for (; j + 8 <= len; j += 8) {
    for (std::size_t l = 0; l < 8; ++l) acc[l] += taps[j + l] * x[j + l];
  }
  float tail = 0.0f;
  for (; j < len; ++j) tail += taps[j] * x[j];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7])) + tail;
}

}  // namespace

LowPassBands low_pass_for(int in_rate, int out_rate) {
  const double nyquist = std::min(in_rate, out_rate) / 2.0;
  return {PASSBAND_FRACTION * nyquist, nyquist, ATTENUATION_DB};
}

std::vector<double> design_low_pass(const LowPassBands& bands, double upsampled_rate, int up) {
  const double transition = 2.0 * std::numbers::pi * (bands.stop_hz - bands.pass_hz) / upsampled_rate;
  auto taps = static_cast<std::size_t>(std::ceil((bands.attenuation_db - 7.95) / (2.285 * transition))) + 1;
  if (taps % 2 == 0) ++taps;  // odd: a whole-sample group delay
  const double beta = kaiser_beta(bands.attenuation_db);
  const double i0_beta = std::cyl_bessel_i(0.0, beta);
  const double cutoff = (bands.pass_hz + bands.stop_hz) / upsampled_rate;  // 2·fc / fs
  const double centre = static_cast<double>(taps - 1) / 2.0;

  std::vector<double> h(taps);
  double sum = 0.0;
  for (std::size_t n = 0; n < taps; ++n) {
    const double m = static_cast<double>(n) - centre;
    const double ratio = m / centre;
    const double window = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - ratio * ratio))) / i0_beta;
    h[n] = cutoff * sinc(cutoff * m) * window;
    sum += h[n];
  }
  // Unity gain at DC, then `up` to make up for the zeros that upsampling inserts.
  for (double& v : h) v = v / sum * up;
  return h;
}

StreamResampler::StreamResampler(int in_rate, int out_rate, std::size_t max_block)
    : in_rate_(in_rate), out_rate_(out_rate), max_block_(std::max<std::size_t>(max_block, 1)) {
  if (in_rate <= 0 || out_rate <= 0) throw std::invalid_argument("sample rates must be positive");
  const int g = std::gcd(in_rate, out_rate);
  up_ = out_rate / g;
  down_ = in_rate / g;
  if (passthrough()) return;

  const std::vector<double> h =
      design_low_pass(low_pass_for(in_rate, out_rate), static_cast<double>(in_rate) * up_, up_);
  const auto up = static_cast<std::size_t>(up_);
  phase_len_ = (h.size() + up - 1) / up;
  phases_.assign(up * phase_len_, 0.0f);
  // Consecutive outputs step `down` upsampled samples, so they visit the phases in the order
  // 0, down, 2·down, … (mod up), a cycle through all of them. Stored in that order, the table is
  // read front to back.
  for (std::size_t c = 0; c < up; ++c) {
    const std::size_t r = c * static_cast<std::size_t>(down_) % up;
    float* phase = phases_.data() + c * phase_len_;
    for (std::size_t t = 0; t < phase_len_; ++t) {
      const std::size_t k = r + t * up;
      phase[phase_len_ - 1 - t] = k < h.size() ? static_cast<float>(h[k]) : 0.0f;
    }
  }
  work_.assign(phase_len_ - 1 + max_block_, 0.0f);
  // The prototype's centre tap, in upsampled samples.
  delay_ = static_cast<double>(h.size() - 1) / 2.0 / (static_cast<double>(in_rate) * up_);
}

std::size_t StreamResampler::max_output(std::size_t n) const {
  if (passthrough()) return n;
  const std::size_t total = n * static_cast<std::size_t>(up_);
  return total / static_cast<std::size_t>(down_) + 1;
}

void StreamResampler::reset() {
  std::fill(work_.begin(), work_.end(), 0.0f);
  next_ = 0;
  cycle_ = 0;
}

std::size_t StreamResampler::process(std::span<const float> in, std::span<float> out) {
  if (out.size() < max_output(in.size())) throw std::length_error("resampler output buffer too small");
  if (passthrough()) {
    std::copy(in.begin(), in.end(), out.begin());
    return in.size();
  }
  std::size_t written = 0;
  for (std::size_t at = 0; at < in.size(); at += max_block_) {
    const std::size_t n = std::min(max_block_, in.size() - at);
    written += run(in.data() + at, n, out.data() + written);
  }
  return written;
}

std::vector<float> StreamResampler::process(std::span<const float> in) {
  std::vector<float> out(max_output(in.size()));
  out.resize(process(in, out));
  return out;
}

std::size_t StreamResampler::run(const float* in, std::size_t n, float* out) {
  const std::size_t history = phase_len_ - 1;
  const std::size_t len = phase_len_;
  const auto up = static_cast<std::size_t>(up_);
  const auto down = static_cast<std::size_t>(down_);
  float* const work = work_.data();
  std::memcpy(work + history, in, n * sizeof(float));

  // Output at upsampled position p needs inputs up to p / up; the window of the phase p % up then
  // starts at work[p / up], `history` samples before that input.
  const std::size_t end = n * up;
  std::size_t written = 0;
  std::size_t p = next_;
  std::size_t cycle = cycle_;
  for (; p < end; p += down) {
    const float* taps = phases_.data() + cycle * len;
    if (++cycle == up) cycle = 0;
    out[written++] = dot(taps, work + p / up, len);
  }
  next_ = p - end;
  cycle_ = cycle;
  std::memmove(work, work + n, history * sizeof(float));
  return written;
}

}  // namespace orvalin::audio
