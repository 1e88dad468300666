// The wall clock as the program writes it: Unix time in seconds (event "timestamp" members),
// milliseconds (screenshot ids), nanoseconds (generated message ids), and local time as log
// lines show it. Every reading comes from `now()`, so one instant can be written several ways.
// Any thread may call these.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace orvalin::clock {

using WallTime = std::chrono::system_clock::time_point;

WallTime now();

// Seconds since the Unix epoch, with fraction.
double unix_seconds(WallTime t = now());
// Whole milliseconds / nanoseconds since the Unix epoch.
std::int64_t unix_milliseconds(WallTime t = now());
std::int64_t unix_nanoseconds(WallTime t = now());

// Local time to the millisecond, e.g. "2026-12-15 09:41:07,123".
std::string local_text(WallTime t = now());

}  // namespace orvalin::clock
