// The level the pages show: RMS and peak over each 100 ms of frames, in dBFS.
#include "core/level_meter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {
using orvalin::core::LevelMeter;

// The raw bytes of the floats in the machine's own layout, the form in which add() is given its
// samples.
std::string frame(const std::vector<float>& samples) {
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
}

// Alternating signs keep the magnitude constant, so RMS and peak agree: 20·log10(0.5) is -6.02 and
// 0.001 gives -60. Silence has no finite logarithm and must report the floor.
TEST(LevelMeter, ReportsOncePerTenFramesWithRmsAndPeak) {
  struct Case {
    const char* what;
    float value;  // every sample (sign alternating)
    double rms, peak;
  };
  const Case cases[] = {
      {"full scale", 1.0f, 0.0, 0.0},
      {"half scale", 0.5f, -6.0, -6.0},
      {"quiet", 0.001f, -60.0, -60.0},
      {"digital silence", 0.0f, LevelMeter::FLOOR_DBFS, LevelMeter::FLOOR_DBFS},
  };
  for (const auto& c : cases) {
    LevelMeter m;
    std::vector<float> s(160);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = i % 2 ? c.value : -c.value;
    // Counting from 1 leaves the report to the call after the loop.
    for (int i = 1; i < LevelMeter::FRAMES_PER_REPORT; ++i) EXPECT_FALSE(m.add(frame(s))) << c.what;
    ASSERT_TRUE(m.add(frame(s))) << c.what;
    EXPECT_NEAR(m.rms_dbfs(), c.rms, 0.11) << c.what;
    EXPECT_NEAR(m.peak_dbfs(), c.peak, 0.11) << c.what;
  }
}

TEST(LevelMeter, EachReportCoversOnlyItsOwnFramesAndIgnoresNonFiniteSamples) {
  LevelMeter m;
  std::vector<float> loud(160, 0.5f), silent(160, 0.0f);
  loud[3] = std::numeric_limits<float>::quiet_NaN();
  loud[4] = std::numeric_limits<float>::infinity();
  // Had the infinite sample been counted, the peak could not come out near -6.
  for (int i = 0; i < LevelMeter::FRAMES_PER_REPORT; ++i) m.add(frame(loud));
  EXPECT_NEAR(m.peak_dbfs(), -6.0, 0.11);
  // A short spike within silence: the peak shows it, the RMS stays low.
  std::vector<float> spike = silent;
  spike[0] = 1.0f;
  for (int i = 1; i < LevelMeter::FRAMES_PER_REPORT; ++i) m.add(frame(silent));
  // One full-scale sample among 1600 has a mean square of 1/1600, about -32 dBFS. Loud frames left
  // over from the first report would lift the RMS well above -30.
  ASSERT_TRUE(m.add(frame(spike)));
  EXPECT_NEAR(m.peak_dbfs(), 0.0, 0.11);
  EXPECT_LT(m.rms_dbfs(), -30.0);
}

}  // namespace
