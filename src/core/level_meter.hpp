// The loudness of what is being listened to, for the pages' level meter: RMS and peak of the
// frames of each 100 ms, in dBFS, so a silent source (a muted microphone, the wrong output)
// shows at once. Ten reports a second whatever the frame rate within.
//
// Threading: used by the voice pump only.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

namespace orvalin::core {

class LevelMeter {
 public:
  static constexpr int FRAMES_PER_REPORT = 10;  // 10 ms frames: one report per 100 ms
  static constexpr double FLOOR_DBFS = -100.0;  // what digital silence reads as

  // Adds one frame of float32 samples; true when a report is ready (then read rms_dbfs() and
  // peak_dbfs() before the next add).
  bool add(std::string_view float_samples) {
    const std::size_t n = float_samples.size() / sizeof(float);
    for (std::size_t i = 0; i < n; ++i) {
      float v;
      std::memcpy(&v, float_samples.data() + i * sizeof(float), sizeof v);
      if (!std::isfinite(v)) continue;
      const double a = std::fabs(static_cast<double>(v));
      sum_squares_ += a * a;
      peak_ = std::max(peak_, a);
    }
    samples_ += n;
    if (++frames_ < FRAMES_PER_REPORT) return false;
    rms_dbfs_ = to_dbfs(samples_ ? std::sqrt(sum_squares_ / static_cast<double>(samples_)) : 0.0);
    peak_dbfs_ = to_dbfs(peak_);
    frames_ = 0;
    samples_ = 0;
    sum_squares_ = 0;
    peak_ = 0;
    return true;
  }
  double rms_dbfs() const { return rms_dbfs_; }
  double peak_dbfs() const { return peak_dbfs_; }

 private:
  static double to_dbfs(double amplitude) {
    if (amplitude <= 0) return FLOOR_DBFS;
    return std::max(FLOOR_DBFS, std::round(200.0 * std::log10(amplitude)) / 10.0);
  }
  int frames_ = 0;
  std::size_t samples_ = 0;
  double sum_squares_ = 0;
  double peak_ = 0;
  double rms_dbfs_ = FLOOR_DBFS;
  double peak_dbfs_ = FLOOR_DBFS;
};

}  // namespace orvalin::core
