/*
 * Tells the caller that a shot's process may start before its press.
 */
#include "worker/shot_process.hpp"

namespace orvalin::worker {

bool shots_start_ahead() { return true; }

}  // namespace orvalin::worker
