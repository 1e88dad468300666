// A waiting copy would hold Orvalin.exe open between presses; see shots_start_ahead().
#include "worker/shot_process.hpp"

namespace orvalin::worker {

bool shots_start_ahead() { return false; }

}  // namespace orvalin::worker
