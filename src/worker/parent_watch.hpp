// The waiting worker must not outlive the program that started it: it holds the one lock port,
// so an orphaned worker would keep every later worker from running. The program's clean-up ends
// it on every normal exit; this covers the exits that run no clean-up (the program killed).
#pragma once

namespace orvalin::worker {

// Arranges for this process to end when its parent process ends. Returns false when the parent
// is already gone (the caller then exits at once).
bool end_with_parent();

}  // namespace orvalin::worker
