// Lanczos-3 downscaling of a screen picture, one output row at a time.
//
// Separable: each input row is filtered horizontally once, into a small ring of rows, and each
// output row is then filtered vertically from that ring. The weights of every output pixel are
// worked out once per picture (in double precision, normalised to a sum of 1); the inner loops
// run on 4-float pixels so the compiler turns them into vector instructions. Besides the weights,
// the working memory is the ring (about a dozen rows) and one converted input row; nothing is
// allocated per row. A pixel is a vector of 4 floats (GCC's and Clang's vector extension), which
// the compiler maps onto SSE on x86-64 and NEON on ARM whatever the optimisation level. The colours keep the input's byte order, so no pass spends time reordering
// them: the output has 4 bytes a pixel in the layout layout() names.
//
// Lanczos-3: w(x) = sinc(x) sinc(x / 3) for |x| < 3, stretched by the shrink factor when
// shrinking so that every input pixel contributes; at the picture's borders the window is cut
// and the remaining weights normalised again.
//
// One thread per scaler.
#pragma once
#include "worker/screen_grab.hpp"

#include <vector>

namespace orvalin::worker {

// The weights of one axis: output pixel i is the sum over k < taps of
// weights[i * taps + k] * input[start[i] + k]. Every output has the same number of taps (unused
// ones weigh 0), and start[i] + taps never passes the input's size.
struct LanczosAxis {
  int taps = 0;
  std::vector<int> start;
  std::vector<float> weights;
};

// The kernel itself, lanczos3(0) = 1, 0 from |x| >= 3.
double lanczos3(double x);

// Weights for `in` input pixels to `out` output pixels (both > 0). A same-size axis gets one tap
// of weight 1 per pixel.
LanczosAxis lanczos_axis(int in, int out);

// Pixel memory as the grab or the decoder delivered it.
struct PixelView {
  const unsigned char* base = nullptr;
  std::size_t stride = 0;
  PixelLayout layout = PixelLayout::rgb;
  PixelSize size;
};

class LanczosScaler {
 public:
  using Pixel = float __attribute__((vector_size(16)));
  using Bytes4 = unsigned char __attribute__((vector_size(4)));

  // `to` must not be larger than `from` on either side, and neither may be empty.
  LanczosScaler(PixelView from, PixelSize to);

  PixelSize size() const { return to_; }
  // The input's layout, or rgbx (fourth byte 0) for 3-byte input.
  PixelLayout layout() const { return from_.layout == PixelLayout::rgb ? PixelLayout::rgbx : from_.layout; }
  // Writes output row `y` (4 bytes a pixel, size().width of them) to `out`. Rows must be asked for in
  // order, 0 (or the row given to start_at) to height - 1, each once.
  void row(int y, unsigned char* out);
  // Makes `y` the first row asked for, so that a scaler can make one band of the picture. Only
  // before the first row(); each row comes out exactly as from a scaler that started at 0.
  void start_at(int y);

 private:
  void filter_input_row(int y, Pixel* into);

  PixelView from_;
  PixelSize to_;
  LanczosAxis h_, v_;
  std::vector<Pixel> line_;  // one input row
  std::vector<Pixel> ring_;  // v_.taps horizontally filtered rows, input row r in slot r % taps
  std::vector<const Pixel*> rows_;  // the ring's rows for the output row at hand
  int next_input_ = 0;       // the next input row to filter into the ring
};

}  // namespace orvalin::worker
