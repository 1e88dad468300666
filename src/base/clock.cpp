/*
 * Converts one system clock instant to Unix time in several units, or to local text built from a
 * whole-second part and a millisecond remainder.
 */
#include "base/clock.hpp"

#include "base/local_time.hpp"

#include <cstdio>
#include <ctime>

namespace orvalin::clock {

WallTime now() { return std::chrono::system_clock::now(); }

double unix_seconds(WallTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

std::int64_t unix_milliseconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t unix_nanoseconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string local_text(WallTime t) {
  using namespace std::chrono;
  // floor, not duration_cast, so an instant before the epoch still gets 0..999.
  const auto seconds = floor<std::chrono::seconds>(t);
  // One millisecond before the epoch floors to second -1, leaving 999 here.
  const auto ms = duration_cast<milliseconds>(t - seconds).count();
  const std::time_t tt = system_clock::to_time_t(seconds);
  std::tm tm{};
  to_local_tm(tt, tm);
  char buf[48];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  // Writes over strftime's terminator, so the milliseconds follow the seconds directly.
  std::snprintf(buf + n, sizeof buf - n, ",%03d", static_cast<int>(ms));
  return buf;
}

}  // namespace orvalin::clock
