#include "worker/lanczos_scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace orvalin::worker {
namespace {

using Bytes4 = LanczosScaler::Bytes4;
using Pixel = LanczosScaler::Pixel;

// Output pixels filtered side by side: their sums are independent, so the additions of one do not
// wait for those of another.
constexpr int SIDE_BY_SIDE = 4;

Pixel load_bytes(const unsigned char* p) {
  Bytes4 b;
  std::memcpy(&b, p, sizeof b);
  return __builtin_convertvector(b, Pixel);
}

void store_bytes(Pixel v, unsigned char* out) {
  const Pixel lo = {0, 0, 0, 0};
  const Pixel hi = {255, 255, 255, 255};
  v += 0.5f;
  v = v < lo ? lo : v;
  v = v > hi ? hi : v;
  const Bytes4 b = __builtin_convertvector(v, Bytes4);
  std::memcpy(out, &b, sizeof b);
}

// One input row to float pixels in the row's own byte order (3-byte pixels get a 0 fourth).
void widen_row(const unsigned char* in, PixelLayout layout, int width, Pixel* out) {
  if (layout == PixelLayout::rgb) {
    for (int x = 0; x < width; ++x) out[x] = Pixel{float(in[x * 3]), float(in[x * 3 + 1]), float(in[x * 3 + 2]), 0};
    return;
  }
  for (int x = 0; x < width; ++x) out[x] = load_bytes(in + x * 4);
}

}  // namespace

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

LanczosAxis lanczos_axis(int in, int out) {
  LanczosAxis axis;
  axis.start.resize(static_cast<std::size_t>(out));
  if (in == out) {
    axis.taps = 1;
    axis.weights.assign(static_cast<std::size_t>(out), 1.0f);
    for (int i = 0; i < out; ++i) axis.start[static_cast<std::size_t>(i)] = i;
    return axis;
  }
  const double scale = static_cast<double>(in) / out;
  const double stretch = std::max(scale, 1.0);
  const double support = 3.0 * stretch;
  // Input pixel j (centre j + 0.5) counts when it lies less than `support` from the output
  // pixel's centre: at most ceil(2 * support) pixels, one more for rounding.
  axis.taps = std::min(in, static_cast<int>(std::ceil(2.0 * support)) + 1);
  axis.weights.assign(static_cast<std::size_t>(out) * static_cast<std::size_t>(axis.taps), 0.0f);
  std::vector<double> w(static_cast<std::size_t>(axis.taps) + 2);
  for (int i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * scale;
    int first = std::max(0, static_cast<int>(std::floor(centre - support - 0.5)));
    int last = std::min(in - 1, static_cast<int>(std::ceil(centre + support - 0.5)));
    // Drop the pixels at the window's ends that weigh nothing.
    while (first < last && lanczos3((first + 0.5 - centre) / stretch) == 0.0) ++first;
    while (last > first && lanczos3((last + 0.5 - centre) / stretch) == 0.0) --last;
    last = std::min(last, first + axis.taps - 1);
    double sum = 0;
    for (int j = first; j <= last; ++j) sum += w[static_cast<std::size_t>(j - first)] = lanczos3((j + 0.5 - centre) / stretch);
    // Near the borders the window is cut: the weights left are scaled back to a sum of 1.
    const int s = std::min(first, in - axis.taps);
    float* dst = &axis.weights[static_cast<std::size_t>(i) * static_cast<std::size_t>(axis.taps)];
    for (int j = first; j <= last; ++j) dst[j - s] = static_cast<float>(w[static_cast<std::size_t>(j - first)] / sum);
    axis.start[static_cast<std::size_t>(i)] = s;
  }
  return axis;
}

LanczosScaler::LanczosScaler(PixelView from, PixelSize to)
    : from_(from),
      to_(to),
      h_(lanczos_axis(from.size.width, to.width)),
      v_(lanczos_axis(from.size.height, to.height)),
      line_(static_cast<std::size_t>(from.size.width)),
      ring_(static_cast<std::size_t>(v_.taps) * static_cast<std::size_t>(to.width)),
      rows_(static_cast<std::size_t>(v_.taps)) {}

void LanczosScaler::filter_input_row(int y, Pixel* into) {
  widen_row(from_.base + from_.stride * static_cast<std::size_t>(y), from_.layout, from_.size.width, line_.data());
  const int taps = h_.taps;
  const float* weights = h_.weights.data();
  const Pixel* line = line_.data();
  const int* start = h_.start.data();
  int x = 0;
  for (; x + SIDE_BY_SIDE <= to_.width; x += SIDE_BY_SIDE) {
    const float* w[SIDE_BY_SIDE];
    const Pixel* p[SIDE_BY_SIDE];
    Pixel acc[SIDE_BY_SIDE] = {};
    for (int j = 0; j < SIDE_BY_SIDE; ++j) {
      w[j] = weights + static_cast<std::ptrdiff_t>(x + j) * taps;
      p[j] = line + start[x + j];
    }
    for (int k = 0; k < taps; ++k) {
      acc[0] += w[0][k] * p[0][k];
      acc[1] += w[1][k] * p[1][k];
      acc[2] += w[2][k] * p[2][k];
      acc[3] += w[3][k] * p[3][k];
    }
    for (int j = 0; j < SIDE_BY_SIDE; ++j) into[x + j] = acc[j];
  }
  for (; x < to_.width; ++x) {
    const float* w = weights + static_cast<std::ptrdiff_t>(x) * taps;
    const Pixel* p = line + start[x];
    Pixel acc = {};
    for (int k = 0; k < taps; ++k) acc += w[k] * p[k];
    into[x] = acc;
  }
}

void LanczosScaler::start_at(int y) {
  if (y > 0 && y < to_.height) next_input_ = std::max(next_input_, v_.start[static_cast<std::size_t>(y)]);
}

void LanczosScaler::row(int y, unsigned char* out) {
  const int taps = v_.taps;
  const int first = v_.start[static_cast<std::size_t>(y)];
  const std::size_t width = static_cast<std::size_t>(to_.width);
  // Input rows are filtered once each, as the first output row that needs them comes up; the
  // starts never go back, so a slot is only reused once no later output row needs its row.
  for (; next_input_ < first + taps; ++next_input_) {
    filter_input_row(next_input_, &ring_[static_cast<std::size_t>(next_input_ % taps) * width]);
  }
  for (int k = 0; k < taps; ++k) {
    rows_[static_cast<std::size_t>(k)] = &ring_[static_cast<std::size_t>((first + k) % taps) * width];
  }
  const float* w = &v_.weights[static_cast<std::size_t>(y) * static_cast<std::size_t>(taps)];
  const Pixel* const* rows = rows_.data();
  int x = 0;
  for (; x + SIDE_BY_SIDE <= to_.width; x += SIDE_BY_SIDE) {
    Pixel acc[SIDE_BY_SIDE] = {};
    for (int k = 0; k < taps; ++k) {
      const Pixel* r = rows[k] + x;
      acc[0] += w[k] * r[0];
      acc[1] += w[k] * r[1];
      acc[2] += w[k] * r[2];
      acc[3] += w[k] * r[3];
    }
    for (int j = 0; j < SIDE_BY_SIDE; ++j) store_bytes(acc[j], out + (x + j) * 4);
  }
  for (; x < to_.width; ++x) {
    Pixel acc = {};
    for (int k = 0; k < taps; ++k) acc += w[k] * rows[k][x];
    store_bytes(acc, out + x * 4);
  }
}

}  // namespace orvalin::worker
