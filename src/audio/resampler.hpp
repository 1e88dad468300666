// Rate conversion of capture blocks to the voice path's 16 kHz.
//
// A capture device delivers one 10 ms block per callback; each block is converted on its own, with
// zeros assumed before and after it, so no filter state is carried between callbacks. Two paths:
//   - a rate that is a whole multiple of 16 kHz keeps every k-th sample, with no anti-alias filter:
//     it is the cheap path for the most common device rates (48 kHz), and speech carries little
//     energy above 8 kHz to fold back;
//   - any other rate goes through `PolyphaseResampler`.
//
// `PolyphaseResampler` designs its filter once, in the constructor, and is immutable afterwards:
// `process` may be called from any thread (the audio callback) without locks or allocation when the
// caller passes the output buffer.
#pragma once
#include <cstddef>
#include <span>
#include <vector>

namespace orvalin::audio {

// Kaiser-windowed low-pass design (β 5.0) with 20 × max(up, down) + 1 taps, cut-off at
// 1 / max(up, down) of Nyquist, normalised to unity DC gain and then scaled by `up`.
// `up` and `down` must already be reduced by their gcd. Exposed for tests and benchmarks.
std::vector<double> design_polyphase_filter(int up, int down);

class PolyphaseResampler {
 public:
  // Factors are reduced by their gcd here; both must be positive.
  PolyphaseResampler(int up, int down);

  int up() const { return up_; }
  int down() const { return down_; }
  std::size_t taps() const { return 2 * static_cast<std::size_t>(half_len_) + 1; }

  // ⌈n × up / down⌉.
  std::size_t output_size(std::size_t n) const;

  // Resamples one block; `out` must hold at least output_size(in.size()) samples.
  // Returns the number of samples written.
  std::size_t process(std::span<const float> in, std::span<float> out) const;
  std::vector<float> process(std::span<const float> in) const;

 private:
  int up_;
  int down_;
  int half_len_;
  std::size_t phase_len_;      // taps per phase (zero-padded to the same length)
  std::vector<float> phases_;  // up_ × phase_len_, each phase stored in reverse for a forward dot
};

// Keeps samples 0, k, 2k, … of `in`; `out` must hold ⌈n / k⌉ samples. Returns the count written.
std::size_t decimate(std::span<const float> in, int k, std::span<float> out);

}  // namespace orvalin::audio
