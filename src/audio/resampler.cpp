#include "audio/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace orvalin::audio {
namespace {

constexpr double KAISER_BETA = 5.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

}  // namespace

std::vector<double> design_polyphase_filter(int up, int down) {
  const int max_rate = std::max(up, down);
  const double cutoff = 1.0 / max_rate;  // relative to Nyquist
  const int half_len = 10 * max_rate;
  const int numtaps = 2 * half_len + 1;
  const double alpha = half_len;  // (numtaps - 1) / 2
  const double i0_beta = std::cyl_bessel_i(0.0, KAISER_BETA);

  std::vector<double> h(numtaps);
  double sum = 0.0;
  for (int n = 0; n < numtaps; ++n) {
    const double m = n - alpha;
    const double ratio = m / alpha;
    const double window = std::cyl_bessel_i(0.0, KAISER_BETA * std::sqrt(std::max(0.0, 1.0 - ratio * ratio))) / i0_beta;
    h[n] = cutoff * sinc(cutoff * m) * window;
    sum += h[n];
  }
  // Unity gain at DC, then `up` to make up for the zeros that upsampling inserts.
  for (double& v : h) v = v / sum * up;
  return h;
}

PolyphaseResampler::PolyphaseResampler(int up, int down) {
  if (up <= 0 || down <= 0) throw std::invalid_argument("resampling factors must be positive");
  const int g = std::gcd(up, down);
  up_ = up / g;
  down_ = down / g;
  half_len_ = 10 * std::max(up_, down_);

  const std::vector<double> h = design_polyphase_filter(up_, down_);
  const std::size_t ntaps = h.size();
  phase_len_ = (ntaps + up_ - 1) / up_;
  phases_.assign(static_cast<std::size_t>(up_) * phase_len_, 0.0f);
  for (int r = 0; r < up_; ++r) {
    float* phase = phases_.data() + static_cast<std::size_t>(r) * phase_len_;
    for (std::size_t t = 0; t < phase_len_; ++t) {
      const std::size_t k = static_cast<std::size_t>(r) + t * up_;
      // Reversed, so that the dot product walks the input forwards.
      phase[phase_len_ - 1 - t] = k < ntaps ? static_cast<float>(h[k]) : 0.0f;
    }
  }
}

std::size_t PolyphaseResampler::output_size(std::size_t n) const {
  const std::size_t total = n * static_cast<std::size_t>(up_);
  return total / down_ + (total % down_ != 0 ? 1 : 0);
}

std::size_t PolyphaseResampler::process(std::span<const float> in, std::span<float> out) const {
  const std::size_t n_out = output_size(in.size());
  if (out.size() < n_out) throw std::length_error("resampler output buffer too small");
  const long long n = static_cast<long long>(in.size());
  const long long len = static_cast<long long>(phase_len_);
  for (std::size_t m = 0; m < n_out; ++m) {
    // Output m sits at upsampled position m·down; the filter's centre tap lands on it.
    const long long p = static_cast<long long>(m) * down_ + half_len_;
    const long long r = p % up_;
    const long long i_max = p / up_;
    const long long base = i_max - len + 1;  // input index under the first reversed tap
    const long long j_lo = std::max(0LL, -base);
    const long long j_hi = std::min(len, n - base);
    const float* taps = phases_.data() + r * len;
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    long long j = j_lo;
    // Eight independent sums let the compiler vectorise without reassociating a single sum.
    for (; j + 8 <= j_hi; j += 8) {
      for (int l = 0; l < 8; ++l) acc[l] += taps[j + l] * in[static_cast<std::size_t>(base + j + l)];
    }
    float tail = 0.0f;
    for (; j < j_hi; ++j) tail += taps[j] * in[static_cast<std::size_t>(base + j)];
    out[m] = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7])) + tail;
  }
  return n_out;
}

std::vector<float> PolyphaseResampler::process(std::span<const float> in) const {
  std::vector<float> out(output_size(in.size()));
  process(in, out);
  return out;
}

std::size_t decimate(std::span<const float> in, int k, std::span<float> out) {
  if (k <= 0) throw std::invalid_argument("decimation factor must be positive");
  const std::size_t step = static_cast<std::size_t>(k);
  const std::size_t n_out = (in.size() + step - 1) / step;
  if (out.size() < n_out) throw std::length_error("decimation output buffer too small");
  for (std::size_t i = 0; i < n_out; ++i) out[i] = in[i * step];
  return n_out;
}

}  // namespace orvalin::audio
