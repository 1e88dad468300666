#include "audio/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace orvalin::audio {
namespace {

// What Kaiser's formula aims at in the last stage (the chains measure 63 dB or more from 8 kHz on
// at 16 kHz out), and in the half-band stages, whose short filters can afford more: their ripple
// adds to the last stage's, and a cascade of three must stay within ±0.01 dB.
constexpr double ATTENUATION_DB = 64.5;
constexpr double HALF_BAND_ATTENUATION_DB = 70.0;
constexpr double PASSBAND_FRACTION = 0.875;  // of the lower Nyquist frequency
// Dot products run over whole stretches of this many taps (phases are padded with zeros to a
// multiple).
constexpr std::size_t LANES = 8;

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

std::size_t kaiser_length(double attenuation_db, double transition_rad) {
  return static_cast<std::size_t>(std::ceil((attenuation_db - 7.95) / (2.285 * transition_rad))) + 1;
}

}  // namespace

double bessel_i0(double x) {
  // sum over k of ((x/2)^k / k!)^2: every term is positive, so the sum is accurate to rounding,
  // and for the Kaiser parameters used here (x below 10) some 30 terms reach the last bit.
  const double q = 0.25 * x * x;
  double term = 1.0;
  double sum = 1.0;
  for (int k = 1; k < 500; ++k) {
    term *= q / (static_cast<double>(k) * static_cast<double>(k));
    sum += term;
    if (term <= sum * 1e-17) break;
  }
  return sum;
}

namespace {

// Kaiser-windowed sinc of `taps` taps with the cutoff `cutoff` (2·fc / fs), unity gain at DC.
std::vector<double> windowed_sinc(std::size_t taps, double cutoff, double attenuation_db) {
  const double beta = kaiser_beta(attenuation_db);
  const double i0_beta = bessel_i0(beta);
  const double centre = static_cast<double>(taps - 1) / 2.0;
  std::vector<double> h(taps);
  double sum = 0.0;
  for (std::size_t n = 0; n < taps; ++n) {
    const double m = static_cast<double>(n) - centre;
    const double ratio = m / centre;
    const double window = bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - ratio * ratio))) / i0_beta;
    h[n] = cutoff * sinc(cutoff * m) * window;
    sum += h[n];
  }
  for (double& v : h) v /= sum;
  return h;
}

// ---- the sums, vectorised ----
//
// Every output is a dot product kept as LANES partial sums that are added in one fixed order at
// the end, and a half-band output as one sum taken tap by tap; outputs computed side by side never
// share a sum. So however the work is grouped, and whichever vector width runs it, an output's
// value is the same to the bit, and it does not depend on how the input was cut into blocks.
//
// GCC and Clang get explicit vector types (so the loops vectorise the same way at every
// optimisation level): 4 floats (SSE2, NEON) everywhere, and on x86 outside Windows also 8 floats
// in functions compiled for AVX2, chosen at run time when the processor has it (MinGW's GCC does
// not keep the stack aligned for 32-byte vectors). Other compilers get plain structs, computing
// the same values lane by lane.
#if defined(__GNUC__)
#define RESAMPLER_INLINE inline __attribute__((always_inline))
typedef float V4 __attribute__((vector_size(16)));
#if (defined(__x86_64__) || defined(__i386__)) && !defined(_WIN32)
#define RESAMPLER_WIDE 1
typedef float V8 __attribute__((vector_size(32)));
#endif
#if defined(__has_builtin)
#if __has_builtin(__builtin_shufflevector)
#define RESAMPLER_SHUFFLE 1
#endif
#endif
#else
#define RESAMPLER_INLINE inline
struct V4 {
  float v[4];
  float operator[](std::size_t l) const { return v[l]; }
  float& operator[](std::size_t l) { return v[l]; }
  V4& operator+=(const V4& o) {
    for (std::size_t l = 0; l < 4; ++l) v[l] += o.v[l];
    return *this;
  }
  friend V4 operator+(V4 a, const V4& b) { return a += b; }
  friend V4 operator*(const V4& a, const V4& b) {
    V4 r;
    for (std::size_t l = 0; l < 4; ++l) r.v[l] = a.v[l] * b.v[l];
    return r;
  }
};
#endif

// acc += a × b, lane by lane, for `a` and `b` read from memory (where they need not be aligned).
// Vectors go by reference only: a wide vector passed by value would change the calling convention
// outside the functions compiled for AVX2.
template <class V>
RESAMPLER_INLINE void mac(V& acc, const float* a, const float* b) {
  V x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  acc += x * y;
}

// acc += c × b, with c the same in every lane.
template <class V>
RESAMPLER_INLINE void mac(V& acc, const V& c, const float* b) {
  V y;
  std::memcpy(&y, b, sizeof y);
  acc += c * y;
}

// The LANES partial sums of one dot product.
template <class V>
struct Sum;

template <>
struct Sum<V4> {
  V4 lo{}, hi{};
  RESAMPLER_INLINE void add(const float* taps, const float* x) {
    mac(lo, taps, x);
    mac(hi, taps + 4, x + 4);
  }
  // lo + hi: the sums of lanes l and l + 4, the first step of the total.
  RESAMPLER_INLINE V4 halves() const { return lo + hi; }
  RESAMPLER_INLINE float total() const {
    const V4 a = halves();
    return (a[0] + a[1]) + (a[2] + a[3]);
  }
};

#ifdef RESAMPLER_WIDE
template <>
struct Sum<V8> {
  V8 v{};
  RESAMPLER_INLINE void add(const float* taps, const float* x) { mac(v, taps, x); }
  RESAMPLER_INLINE float total() const { return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7])); }
#ifdef RESAMPLER_SHUFFLE
  RESAMPLER_INLINE V4 halves() const { return __builtin_shufflevector(v, v, 0, 1, 2, 3) + __builtin_shufflevector(v, v, 4, 5, 6, 7); }
#endif
};
#endif

// The polyphase stage's outputs for one piece: the window of an output ends on input i of the
// piece (its start is `work + i`); its phase is place c of the visiting order.
struct PolyphaseJob {
  const float* phases;
  const std::size_t* advance;
  std::size_t len;
  std::size_t up;
  const float* work;
  std::size_t n;
};

// The totals of four sums, out[g] = a_g.total(): with shuffles, the same additions four at a time.
template <class V>
RESAMPLER_INLINE void totals(const Sum<V>& a0, const Sum<V>& a1, const Sum<V>& a2, const Sum<V>& a3, float* out) {
#ifdef RESAMPLER_SHUFFLE
  const V4 s0 = a0.halves(), s1 = a1.halves(), s2 = a2.halves(), s3 = a3.halves();
  // Pairs (0 + 1) and (2 + 3) of each, then the two pair sums of each added.
  const V4 p01 = __builtin_shufflevector(s0, s1, 0, 2, 4, 6) + __builtin_shufflevector(s0, s1, 1, 3, 5, 7);
  const V4 p23 = __builtin_shufflevector(s2, s3, 0, 2, 4, 6) + __builtin_shufflevector(s2, s3, 1, 3, 5, 7);
  const V4 t = __builtin_shufflevector(p01, p23, 0, 2, 4, 6) + __builtin_shufflevector(p01, p23, 1, 3, 5, 7);
  std::memcpy(out, &t, sizeof t);
#else
  out[0] = a0.total();
  out[1] = a1.total();
  out[2] = a2.total();
  out[3] = a3.total();
#endif
}

// G (4 or 8) outputs side by side, as many independent sums as keep the arithmetic units busy.
// With at most two phases, outputs 2, 4, … have the phase of output 0 and 3, 5, … that of output
// 1, and their taps are read once for all.
template <class V, std::size_t G, bool TWO_PHASES>
RESAMPLER_INLINE void group_sums(const float* const* taps, const float* const* x, std::size_t len, float* out) {
  const float* t0 = taps[0];
  const float* t1 = taps[1];
  const float* t2 = TWO_PHASES ? t0 : taps[2];
  const float* t3 = TWO_PHASES ? t1 : taps[3];
  const float* t4 = G < 8 ? t0 : TWO_PHASES ? t0 : taps[4];
  const float* t5 = G < 8 ? t0 : TWO_PHASES ? t1 : taps[5];
  const float* t6 = G < 8 ? t0 : TWO_PHASES ? t0 : taps[6];
  const float* t7 = G < 8 ? t0 : TWO_PHASES ? t1 : taps[7];
  Sum<V> a0, a1, a2, a3, a4, a5, a6, a7;
  for (std::size_t j = 0; j < len; j += LANES) {
    a0.add(t0 + j, x[0] + j);
    a1.add(t1 + j, x[1] + j);
    a2.add(t2 + j, x[2] + j);
    a3.add(t3 + j, x[3] + j);
    if constexpr (G == 8) {
      a4.add(t4 + j, x[4] + j);
      a5.add(t5 + j, x[5] + j);
      a6.add(t6 + j, x[6] + j);
      a7.add(t7 + j, x[7] + j);
    }
  }
  totals(a0, a1, a2, a3, out);
  if constexpr (G == 8) totals(a4, a5, a6, a7, out + 4);
}

template <class V, std::size_t G, bool TWO_PHASES>
RESAMPLER_INLINE std::size_t polyphase_groups(const PolyphaseJob& job, std::size_t& next, std::size_t& cycle, float* out) {
  std::size_t i = next;
  std::size_t c = cycle;
  std::size_t written = 0;
  for (;;) {
    const float* taps[G];
    const float* x[G];
    std::size_t g = 0;
    for (; g < G && i < job.n; ++g) {
      taps[g] = job.phases + c * job.len;
      x[g] = job.work + i;
      i += job.advance[c];
      if (++c == job.up) c = 0;
    }
    if (g < G) {
      for (std::size_t k = 0; k < g; ++k) {
        Sum<V> a;
        for (std::size_t j = 0; j < job.len; j += LANES) a.add(taps[k] + j, x[k] + j);
        out[written++] = a.total();
      }
      next = i;
      cycle = c;
      return written;
    }
    group_sums<V, G, TWO_PHASES>(taps, x, job.len, out + written);
    written += G;
  }
}

// Eight at a time where the taps are shared and the registers allow it; otherwise four, whose
// taps stream from the cache.
template <class V>
RESAMPLER_INLINE std::size_t polyphase_sums(const PolyphaseJob& job, std::size_t& i, std::size_t& c, float* out) {
  if (job.up > 2) return polyphase_groups<V, 4, false>(job, i, c, out);
  return polyphase_groups<V, sizeof(V) == 32 ? 8 : 4, true>(job, i, c, out);
}

// Half-band outputs 0 … count − 1: centre × odd[m] + Σ taps[t] × even[m + t], in that order.
// Runs of eight vectors of neighbouring outputs are vectorised across the outputs.
template <class V>
RESAMPLER_INLINE void half_band_sums(const float* taps, std::size_t len, float centre, const float* even,
                                     const float* odd, std::size_t count, float* out) {
  constexpr std::size_t W = sizeof(V) / sizeof(float);
  constexpr std::size_t RUN = 8 * W;
  std::size_t m = 0;
  for (; m + RUN <= count; m += RUN) {
    V c;
    for (std::size_t l = 0; l < W; ++l) c[l] = centre;
    V a0{}, a1{}, a2{}, a3{}, a4{}, a5{}, a6{}, a7{};
    mac(a0, c, odd + m);
    mac(a1, c, odd + m + W);
    mac(a2, c, odd + m + 2 * W);
    mac(a3, c, odd + m + 3 * W);
    mac(a4, c, odd + m + 4 * W);
    mac(a5, c, odd + m + 5 * W);
    mac(a6, c, odd + m + 6 * W);
    mac(a7, c, odd + m + 7 * W);
    for (std::size_t t = 0; t < len; ++t) {
      V tap;
      for (std::size_t l = 0; l < W; ++l) tap[l] = taps[t];
      const float* e = even + m + t;
      mac(a0, tap, e);
      mac(a1, tap, e + W);
      mac(a2, tap, e + 2 * W);
      mac(a3, tap, e + 3 * W);
      mac(a4, tap, e + 4 * W);
      mac(a5, tap, e + 5 * W);
      mac(a6, tap, e + 6 * W);
      mac(a7, tap, e + 7 * W);
    }
    std::memcpy(out + m, &a0, sizeof a0);
    std::memcpy(out + m + W, &a1, sizeof a1);
    std::memcpy(out + m + 2 * W, &a2, sizeof a2);
    std::memcpy(out + m + 3 * W, &a3, sizeof a3);
    std::memcpy(out + m + 4 * W, &a4, sizeof a4);
    std::memcpy(out + m + 5 * W, &a5, sizeof a5);
    std::memcpy(out + m + 6 * W, &a6, sizeof a6);
    std::memcpy(out + m + 7 * W, &a7, sizeof a7);
  }
  for (; m < count; ++m) {
    float acc = centre * odd[m];
    for (std::size_t t = 0; t < len; ++t) acc += taps[t] * even[m + t];
    out[m] = acc;
  }
}

// even[i] = src[2i], odd[i] = src[2i + 1] for i < pairs.
template <class V>
RESAMPLER_INLINE void deinterleave(const float* src, std::size_t pairs, float* even, float* odd) {
  std::size_t i = 0;
#ifdef RESAMPLER_SHUFFLE
  constexpr std::size_t W = sizeof(V) / sizeof(float);
  for (; i + W <= pairs; i += W) {
    V a, b, e, o;
    std::memcpy(&a, src + 2 * i, sizeof a);
    std::memcpy(&b, src + 2 * i + W, sizeof b);
    if constexpr (W == 4) {
      e = __builtin_shufflevector(a, b, 0, 2, 4, 6);
      o = __builtin_shufflevector(a, b, 1, 3, 5, 7);
    } else {
      e = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
      o = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
    }
    std::memcpy(even + i, &e, sizeof e);
    std::memcpy(odd + i, &o, sizeof o);
  }
#endif
  for (; i < pairs; ++i) {
    even[i] = src[2 * i];
    odd[i] = src[2 * i + 1];
  }
}

// A half-band stage's outputs for one piece: output m's window is src[2m … 2m + 4k + 2], its
// even places go to `even`, its odd ones to `odd` (the centre tap's sample, place 2k + 1, is
// odd[m + k]).
struct HalfBandJob {
  const float* taps;  // the 2k + 2 taps at the even places
  std::size_t len;
  float centre;
  std::size_t k;
  const float* src;
  float* even;
  float* odd;
};

template <class V>
RESAMPLER_INLINE void half_band_outputs(const HalfBandJob& job, std::size_t count, float* out) {
  const std::size_t pairs = count + job.k;
  deinterleave<V>(job.src, pairs, job.even, job.odd);
  for (std::size_t i = pairs; i < count + job.len - 1; ++i) job.even[i] = job.src[2 * i];
  half_band_sums<V>(job.taps, job.len, job.centre, job.even, job.odd + job.k, count, out);
}

std::size_t polyphase_narrow(const PolyphaseJob& job, std::size_t& i, std::size_t& c, float* out) {
  return polyphase_sums<V4>(job, i, c, out);
}
void half_band_narrow(const HalfBandJob& job, std::size_t count, float* out) { half_band_outputs<V4>(job, count, out); }

#ifdef RESAMPLER_WIDE
__attribute__((target("avx2"))) std::size_t polyphase_wide(const PolyphaseJob& job, std::size_t& i, std::size_t& c,
                                                           float* out) {
  return polyphase_sums<V8>(job, i, c, out);
}
__attribute__((target("avx2"))) void half_band_wide(const HalfBandJob& job, std::size_t count, float* out) {
  half_band_outputs<V8>(job, count, out);
}
#else
std::size_t polyphase_wide(const PolyphaseJob& job, std::size_t& i, std::size_t& c, float* out) {
  return polyphase_narrow(job, i, c, out);
}
void half_band_wide(const HalfBandJob& job, std::size_t count, float* out) { half_band_narrow(job, count, out); }
#endif

// Whether the wide functions can run here; asked once per stage, at construction.
bool wide_available() {
#ifdef RESAMPLER_WIDE
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace

LowPassBands low_pass_for(int in_rate, int out_rate) {
  const double nyquist = std::min(in_rate, out_rate) / 2.0;
  return {PASSBAND_FRACTION * nyquist, nyquist, ATTENUATION_DB};
}

std::vector<double> design_low_pass(const LowPassBands& bands, double upsampled_rate, int up) {
  const double transition = 2.0 * std::numbers::pi * (bands.stop_hz - bands.pass_hz) / upsampled_rate;
  std::size_t taps = kaiser_length(bands.attenuation_db, transition);
  if (taps % 2 == 0) ++taps;  // odd: a whole-sample group delay
  std::vector<double> h = windowed_sinc(taps, (bands.pass_hz + bands.stop_hz) / upsampled_rate, bands.attenuation_db);
  // `up` makes up for the zeros that upsampling inserts.
  for (double& v : h) v *= up;
  return h;
}

std::vector<double> design_half_band(double rate, double stop_hz) {
  // A low-pass with its cutoff at rate / 4 has every other tap zero; the passband then ends as far
  // below rate / 4 as the stopband starts above it.
  const double transition = 2.0 * std::numbers::pi * (2.0 * stop_hz - rate / 2.0) / rate;
  const std::size_t taps = kaiser_length(HALF_BAND_ATTENUATION_DB, transition);
  // 4k + 3 taps, so that the outermost ones are not zeros; the zeros at the odd places other than
  // the centre are made exact.
  const std::size_t k = taps <= 3 ? 0 : (taps - 3 + 3) / 4;
  std::vector<double> h = windowed_sinc(4 * k + 3, 0.5, HALF_BAND_ATTENUATION_DB);
  for (std::size_t n = 1; n < h.size(); n += 2) {
    if (n != h.size() / 2) h[n] = 0.0;
  }
  return h;
}

// ---- half-band decimator ----

StreamResampler::HalfBand::HalfBand(double rate, double stop_hz, std::size_t max_block) : wide_(wide_available()) {
  const std::vector<double> h = design_half_band(rate, stop_hz);
  // h has 4k + 3 taps; the non-zero ones other than the centre sit at the even places 0, 2, …,
  // 4k + 2, the centre at 2k + 1.
  const std::size_t k = (h.size() - 3) / 4;
  centre_place_ = k;
  centre_ = static_cast<float>(h[2 * k + 1]);
  for (std::size_t n = 0; n < h.size(); n += 2) taps_.push_back(static_cast<float>(h[n]));
  history_ = h.size() - 1;
  delay_ = static_cast<double>(history_) / 2.0 / rate;
  work_.assign(history_ + max_block, 0.0f);
  even_.assign((history_ + max_block) / 2 + 1, 0.0f);
  odd_.assign((history_ + max_block) / 2 + 1, 0.0f);
}

void StreamResampler::HalfBand::reset() {
  std::fill(work_.begin(), work_.end(), 0.0f);
  next_ = 0;
}

std::size_t StreamResampler::HalfBand::run(const float* in, std::size_t n, float* out) {
  float* const work = work_.data();
  std::memcpy(work + history_, in, n * sizeof(float));
  // Output m's window starts at work[next_ + 2m] and ends on its newest sample, history_ later.
  const std::size_t avail = history_ + n;
  const std::size_t outputs = next_ + history_ < avail ? (avail - history_ - next_ + 1) / 2 : 0;
  const HalfBandJob job{taps_.data(), taps_.size(), centre_, centre_place_, work + next_, even_.data(), odd_.data()};
  if (wide_) {
    half_band_wide(job, outputs, out);
  } else {
    half_band_narrow(job, outputs, out);
  }
  next_ = next_ + 2 * outputs - n;
  std::memmove(work, work + n, history_ * sizeof(float));
  return outputs;
}

// ---- rational polyphase stage ----

StreamResampler::Polyphase::Polyphase(int in_rate, int out_rate, int up, int down, std::size_t max_block)
    : up_(static_cast<std::size_t>(up)), down_(static_cast<std::size_t>(down)), wide_(wide_available()) {
  const std::vector<double> h =
      design_low_pass(low_pass_for(in_rate, out_rate), static_cast<double>(in_rate) * up, up);
  len_ = (h.size() + up_ - 1) / up_;
  len_ = (len_ + LANES - 1) / LANES * LANES;
  phases_.assign(up_ * len_, 0.0f);
  advance_.resize(up_);
  // Consecutive outputs step `down` upsampled samples, so they visit the phases in the order
  // 0, down, 2·down, … (mod up), a cycle through all of them. Stored in that order, the table is
  // read front to back; after the output in place c the window moves on advance_[c] inputs.
  for (std::size_t c = 0; c < up_; ++c) {
    const std::size_t r = c * down_ % up_;
    advance_[c] = (r + down_) / up_;
    float* phase = phases_.data() + c * len_;
    for (std::size_t t = 0; t < len_; ++t) {
      const std::size_t k = r + t * up_;
      phase[len_ - 1 - t] = k < h.size() ? static_cast<float>(h[k]) : 0.0f;
    }
  }
  work_.assign(len_ - 1 + max_block, 0.0f);
  // The prototype's centre tap, in upsampled samples.
  delay_ = static_cast<double>(h.size() - 1) / 2.0 / (static_cast<double>(in_rate) * up);
}

void StreamResampler::Polyphase::reset() {
  std::fill(work_.begin(), work_.end(), 0.0f);
  next_ = 0;
  cycle_ = 0;
}

std::size_t StreamResampler::Polyphase::run(const float* in, std::size_t n, float* out) {
  const std::size_t history = len_ - 1;
  float* const work = work_.data();
  std::memcpy(work + history, in, n * sizeof(float));

  // The output's window starts at work[i] and ends on input i of this piece.
  const PolyphaseJob job{phases_.data(), advance_.data(), len_, up_, work, n};
  std::size_t i = next_;
  std::size_t c = cycle_;
  const std::size_t written = wide_ ? polyphase_wide(job, i, c, out) : polyphase_narrow(job, i, c, out);
  next_ = i - n;
  cycle_ = c;
  std::memmove(work, work + n, history * sizeof(float));
  return written;
}

// ---- the whole converter ----

StreamResampler::StreamResampler(int in_rate, int out_rate, std::size_t max_block)
    : in_rate_(in_rate), out_rate_(out_rate), max_block_(std::max<std::size_t>(max_block, 1)) {
  if (in_rate <= 0 || out_rate <= 0) throw std::invalid_argument("sample rates must be positive");
  if (in_rate == out_rate) return;

  // Halve the rate while a half-band filter can keep everything above the final stopband edge
  // from folding below it: from rate / 2 − stop on, with the passband to `stop` untouched.
  const double stop = low_pass_for(in_rate, out_rate).stop_hz;
  int rate = in_rate;
  std::size_t block = max_block_;
  while (rate % 2 == 0 && rate > 2 * out_rate) {
    halves_.emplace_back(rate, rate / 2.0 - stop, block);
    delay_ += halves_.back().delay();
    rate /= 2;
    block = block / 2 + 1;
  }
  stage_rate_ = rate;
  if (rate != out_rate) {
    const int g = std::gcd(rate, out_rate);
    poly_.emplace(rate, out_rate, out_rate / g, rate / g, block);
    delay_ += poly_->delay();
  }
  scratch_.assign(halves_.empty() ? 0 : max_block_ / 2 + 1, 0.0f);
  scratch2_.assign(halves_.size() > 1 ? max_block_ / 4 + 2 : 0, 0.0f);
}

std::size_t StreamResampler::taps_per_phase() const { return poly_ ? poly_->taps_per_phase() : 0; }

std::size_t StreamResampler::max_output(std::size_t n) const {
  for (std::size_t k = 0; k < halves_.size(); ++k) n = (n + 1) / 2;
  if (poly_) n = n * poly_->up() / poly_->down() + 1;
  return n;
}

void StreamResampler::reset() {
  for (HalfBand& h : halves_) h.reset();
  if (poly_) poly_->reset();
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
  // Each half-band stage writes into a scratch buffer (the two alternate), the last stage into out.
  const float* from = in;
  float* buffers[2] = {scratch_.data(), scratch2_.data()};
  for (std::size_t k = 0; k < halves_.size(); ++k) {
    const bool last = k + 1 == halves_.size() && !poly_;
    float* to = last ? out : buffers[k % 2];
    n = halves_[k].run(from, n, to);
    from = to;
  }
  if (poly_) n = poly_->run(from, n, out);
  return n;
}

}  // namespace orvalin::audio
