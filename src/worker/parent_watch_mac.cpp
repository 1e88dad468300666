#include "worker/parent_watch.hpp"

namespace orvalin::worker {

// macOS has no parent-death signal; the program's clean-up ends the worker.
bool end_with_parent() { return true; }

}  // namespace orvalin::worker
