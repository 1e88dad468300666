/*
 * Fills local calendar fields through localtime_s, turning its zero result into true.
 */
#include "base/local_time.hpp"

namespace orvalin::clock {
bool to_local_tm(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }
}  // namespace orvalin::clock
