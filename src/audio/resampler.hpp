// Streaming rate conversion to the voice path's 16 kHz, shared by the capture path and the
// system-audio helper (which builds this file into its own program; it depends on the standard
// library only).
//
// One design serves every rate: a Kaiser-windowed low-pass FIR run as a rational polyphase
// resampler up/down (reduced by their gcd). A rate that is a whole multiple of 16 kHz (32, 48, 96,
// 192 kHz) is the case up = 1: a decimating FIR that computes only the kept samples. The filter's
// history and the output phase run on from one call to the next, so consecutive blocks join
// without a seam whatever their sizes.
//
// Response (with N = min(input, output) rate / 2, i.e. 8 kHz for every input above 16 kHz):
//   passband   0 … 0.875 N (7 kHz at 16 kHz out), ripple below ±0.01 dB;
//   stopband   from N (8 kHz) on, a 70 dB Kaiser design; measured 68 dB at 8 kHz itself and 70 dB
//              or more above (60 dB is the floor the tests hold it to), so nothing above 8 kHz
//              folds into the voice band;
//   latency    the filter's group delay, about 2 ms for every rate above 16 kHz
//              (`delay_seconds()`); at 8 kHz in, about 4 ms.
//
// Threading: `process` mutates the carried state, so one thread drives one resampler. It allocates
// nothing and takes no lock: the working buffer is sized at construction and larger inputs are
// consumed in pieces.
#pragma once
#include <cstddef>
#include <span>
#include <vector>

namespace orvalin::audio {

struct LowPassBands {
  double pass_hz;           // end of the passband
  double stop_hz;           // start of the stopband
  double attenuation_db;    // stopband attenuation aimed at by the Kaiser design
};

// The band edges used for `in_rate` → `out_rate`: 0.875 N and N, N = min(in, out) / 2; 70 dB.
LowPassBands low_pass_for(int in_rate, int out_rate);

// Kaiser-windowed low-pass prototype at the upsampled rate `in_rate` × up, with an odd number of
// taps, unity DC gain times `up`. `up` and `down` are the reduced factors. Exposed for tests and
// benchmarks.
std::vector<double> design_low_pass(const LowPassBands& bands, double upsampled_rate, int up);

class StreamResampler {
 public:
  // Both rates positive. `max_block` bounds the input consumed per inner step (not per call).
  StreamResampler(int in_rate, int out_rate, std::size_t max_block = 4096);

  int in_rate() const { return in_rate_; }
  int out_rate() const { return out_rate_; }
  int up() const { return up_; }
  int down() const { return down_; }
  bool passthrough() const { return up_ == down_; }
  std::size_t taps_per_phase() const { return phase_len_; }
  // Group delay of the filter, in seconds of signal.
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
  std::size_t run(const float* in, std::size_t n, float* out);

  int in_rate_;
  int out_rate_;
  int up_ = 1;
  int down_ = 1;
  std::size_t phase_len_ = 1;   // taps per phase (the prototype zero-padded to up × phase_len)
  std::size_t max_block_;
  double delay_ = 0.0;
  std::size_t next_ = 0;        // upsampled position of the next output, from the start of the block
  std::size_t cycle_ = 0;       // the next output's phase, as a place in the visiting order
  std::vector<float> phases_;   // up × phase_len in visiting order, each reversed for a forward dot
  std::vector<float> work_;     // phase_len − 1 samples of history, then the current piece
};

}  // namespace orvalin::audio
