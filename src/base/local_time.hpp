// The broken-down local time of a moment, thread-safe (the C library's reentrant call differs by
// platform: local_time_posix.cpp, local_time_win.cpp).
#pragma once
#include <ctime>

namespace orvalin::clock {
bool to_local_tm(std::time_t t, std::tm& out);
}  // namespace orvalin::clock
