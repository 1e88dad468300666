// Streaming rate conversion to the voice path's 16 kHz, shared by the capture path and the
// system-audio helper (which builds this file into its own program; it depends on the standard
// library only).
//
// The chain: while the rate is even and above twice the output rate, a half-band decimator halves
// it (44.1 → 22.05 kHz, 48 → 24 kHz, 96 → 48 → 24 kHz); then a Kaiser-windowed low-pass FIR runs
// as a rational polyphase resampler up/down (reduced by their gcd), the case up = 1 being a plain
// decimating FIR (32 kHz). A half-band stage passes 0 … N untouched and stops everything that
// would fold below N (from rate / 2 − N on), so the last stage alone sets the response. Every
// stage's history and phase run on from one call to the next, so consecutive blocks join without
// a seam whatever their sizes, and the output does not depend on how the input is cut.
//
// Response (with N = min(input, output) rate / 2, i.e. 8 kHz for every input above 16 kHz):
//   passband   0 … 0.875 N (7 kHz at 16 kHz out), ripple below ±0.01 dB;
//   stopband   from N (8 kHz) on: Kaiser designs of 64.5 dB (last stage) and 70 dB (half-band
//              stages); measured 63 dB or more from 8 kHz itself (63.4 dB at 44.1 kHz in, 67 dB
//              at 48 kHz; 60 dB is the floor the tests hold it to), so nothing above 8 kHz folds
//              into the voice band;
//   latency    the chain's group delay, 2.0 … 2.4 ms for every rate above 16 kHz
//              (`delay_seconds()`); at 8 kHz in, 4 ms.
//
// Cost: the sums are vectorised, 4 floats wide (SSE2, NEON) and 8 wide where an x86 processor has
// AVX2 (chosen when a stage is built; not in Windows builds); every width gives the same result to
// the bit. An output costs 88 multiply-adds plus 19 for each half-band output at 44.1 kHz in, 96
// plus 15 at 48 kHz. Mixing one second of stereo and converting it in 10 ms blocks takes about 123 µs at
// 44.1 kHz and 99 µs at 48 kHz (optimised build, bench/audio BM_Resample), 0.9 times libsoxr's LQ
// and MQ recipes at the same band edges.
//
// Threading: `process` mutates the carried state, so one thread drives one resampler. It allocates
// nothing and takes no lock: the working buffers are sized at construction and larger inputs are
// consumed in pieces.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace orvalin::audio {

struct LowPassBands {
  double pass_hz;           // end of the passband
  double stop_hz;           // start of the stopband
  double attenuation_db;    // stopband attenuation aimed at by the Kaiser design
};

// The band edges used for `in_rate` → `out_rate`: 0.875 N and N, N = min(in, out) / 2; 64.5 dB.
LowPassBands low_pass_for(int in_rate, int out_rate);

// Kaiser-windowed low-pass prototype at the upsampled rate `in_rate` × up, with an odd number of
// taps, unity DC gain times `up`. `up` and `down` are the reduced factors. Exposed for tests and
// benchmarks.
std::vector<double> design_low_pass(const LowPassBands& bands, double upsampled_rate, int up);

// I0, the modified Bessel function of the first kind of order 0 (the shape of the Kaiser window),
// from its power series: C++17's std::cyl_bessel_i is not in every standard library (libc++ has
// none). Exposed for tests.
double bessel_i0(double x);

// Half-band low-pass at `rate` (cutoff rate / 4) whose stopband starts at `stop_hz`: 4k + 3 taps,
// zero at every odd place but the centre, unity DC gain.
std::vector<double> design_half_band(double rate, double stop_hz);

class StreamResampler {
 public:
  // Both rates positive. `max_block` bounds the input consumed per inner step (not per call).
  StreamResampler(int in_rate, int out_rate, std::size_t max_block = 4096);

  int in_rate() const { return in_rate_; }
  int out_rate() const { return out_rate_; }
  bool passthrough() const { return in_rate_ == out_rate_; }
  // Half-band stages ahead of the polyphase one, and the rate that one starts from.
  std::size_t half_band_stages() const { return halves_.size(); }
  int polyphase_rate() const { return stage_rate_; }
  // Taps per phase of the polyphase stage (0 without one).
  std::size_t taps_per_phase() const;
  // Group delay of the whole chain, in seconds of signal.
  double delay_seconds() const { return delay_; }

  // An upper bound on what `process` writes for `n` input samples, whatever came before.
  std::size_t max_output(std::size_t n) const;

  // Consumes every sample of `in` and writes the outputs that are now complete; `out` must hold at
  // least max_output(in.size()). Returns the number of samples written.
  std::size_t process(std::span<const float> in, std::span<float> out);
  std::vector<float> process(std::span<const float> in);

  // Forgets the history: the next block starts as if preceded by silence.
  void reset();

 private:
  // Decimation by 2 through a half-band filter (every other tap zero), its sums vectorised across
  // neighbouring outputs.
  class HalfBand {
   public:
    HalfBand(double rate, double stop_hz, std::size_t max_block);
    double delay() const { return delay_; }
    std::size_t run(const float* in, std::size_t n, float* out);
    void reset();

   private:
    bool wide_;                 // AVX2 sums
    std::vector<float> taps_;   // the taps at the even places of the window
    float centre_ = 0.5f;       // the one tap at an odd place
    std::size_t centre_place_ = 0;
    std::size_t history_ = 0;
    std::size_t next_ = 0;      // where the next output's window starts, from the start of the block
    double delay_ = 0.0;
    std::vector<float> work_;   // history, then the current piece
    std::vector<float> even_;   // the even and odd places of the piece's windows, each contiguous
    std::vector<float> odd_;
  };

  // Rational polyphase conversion up / down; `up` = 1 is a plain decimating FIR.
  class Polyphase {
   public:
    Polyphase(int in_rate, int out_rate, int up, int down, std::size_t max_block);
    std::size_t up() const { return up_; }
    std::size_t down() const { return down_; }
    std::size_t taps_per_phase() const { return len_; }
    double delay() const { return delay_; }
    std::size_t run(const float* in, std::size_t n, float* out);
    void reset();

   private:
    std::size_t up_;
    std::size_t down_;
    bool wide_;                    // AVX2 sums
    std::size_t len_ = 0;          // taps per phase, padded with zeros to whole vectors
    double delay_ = 0.0;
    std::size_t next_ = 0;         // input index ending the next output's window, from the block start
    std::size_t cycle_ = 0;        // the next output's phase, as a place in the visiting order
    std::vector<float> phases_;    // up × len in visiting order, each reversed for a forward dot
    std::vector<std::size_t> advance_;  // inputs the window moves on after each place in the order
    std::vector<float> work_;      // len − 1 samples of history, then the current piece
  };

  std::size_t run(const float* in, std::size_t n, float* out);

  int in_rate_;
  int out_rate_;
  std::size_t max_block_;
  double delay_ = 0.0;
  int stage_rate_ = 0;
  std::vector<HalfBand> halves_;
  std::optional<Polyphase> poly_;
  std::vector<float> scratch_;   // half-band outputs between stages
  std::vector<float> scratch2_;
};

}  // namespace orvalin::audio
