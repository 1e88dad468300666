// What differs between Linux and macOS when a child must inherit only standard input, output
// and error (used by the POSIX process file only).
#pragma once
#include <spawn.h>

namespace orvalin::platform {

// Adds to `actions` / `flags` what closes every descriptor above standard error in the child.
// Called after the standard streams' own redirections have been added.
void close_other_descriptors(posix_spawn_file_actions_t& actions, short& flags);

}  // namespace orvalin::platform
