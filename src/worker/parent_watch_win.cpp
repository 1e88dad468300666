#include "worker/parent_watch.hpp"

namespace orvalin::worker {

// The program's clean-up ends the worker on Windows.
bool end_with_parent() { return true; }

}  // namespace orvalin::worker
