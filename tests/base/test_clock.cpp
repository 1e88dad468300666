// One instant, written the ways the program writes it.
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace clk = orvalin::clock;

namespace {

// Runs the test in UTC and puts the zone back afterwards.
class UtcClock : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv runs, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    // A zone that was unset before the test is removed again, not set to an empty text.
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(UtcClock, OneInstantInEveryUnit) {
  // 2026-12-15 09:41:07.123 UTC
  const clk::WallTime t{std::chrono::milliseconds(1797327667123)};
  EXPECT_EQ(clk::unix_milliseconds(t), 1797327667123);
  EXPECT_EQ(clk::unix_nanoseconds(t), 1797327667123000000);
  EXPECT_DOUBLE_EQ(clk::unix_seconds(t), 1797327667.123);
  EXPECT_EQ(clk::local_text(t), "2026-12-15 09:41:07,123");
  // 123 + 877 = 1000 ms, so the fraction wraps to 000 and the second carries from 07 to 08.
  EXPECT_EQ(clk::local_text(t + std::chrono::milliseconds(877)), "2026-12-15 09:41:08,000");
}

TEST_F(UtcClock, InstantBeforeTheEpochKeepsItsMilliseconds) {
  // Rounding toward zero would give second 0 with -1 ms left over; rounding down gives second -1
  // with 999 ms.
  const clk::WallTime t{std::chrono::milliseconds(-1)};
  EXPECT_EQ(clk::local_text(t), "1969-12-31 23:59:59,999");
}

}  // namespace
